import { useCallback, useEffect, useRef, useState } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { invoke } from '../shell';
import { ErrorNotice, notice, type Notice } from '../components/ErrorNotice';
import { TrashIcon } from '../components/icons';
import { DETAIL_SEPARATOR } from '../lib/format';
import { Latest } from '../lib/timers';
import { pill, replyText, showsFindInTrash, showsReadd, statusWords } from '../lib/history';
import type { ActionInfo, OperationInfo } from '../types';

export const HISTORY_PAGE_SIZE = 20;

export function HistoryScreen() {
  const { t, preference } = useI18n();
  const [operations, setOperations] = useState<OperationInfo[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [shownCount, setShownCount] = useState(HISTORY_PAGE_SIZE);
  const [replies, setReplies] = useState<Record<string, ActionInfo>>({});
  const [actingId, setActingId] = useState('');
  const [screenNotice, setScreenNotice] = useState<Notice | null>(null);
  const latest = useRef(new Latest());

  const load = useCallback(async () => {
    const ticket = latest.current.next();
    try {
      const list = await invoke('list_operations');
      if (!latest.current.isCurrent(ticket)) return;
      setOperations(list);
      setLoaded(true);
    } catch (error) {
      if (latest.current.isCurrent(ticket)) setScreenNotice(notice('history.errLoad', error));
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load, preference]);

  const act = async (op: OperationInfo, command: 'undo_operation' | 'reconcile_operation') => {
    setActingId(op.id);
    setScreenNotice(null);
    try {
      // The entry's journal id, not its operation id, names it to the desktop.
      const reply = await invoke(command, { operationId: op.id });
      setReplies((all) => ({ ...all, [op.id]: reply }));
      await load();
    } catch (error) {
      setScreenNotice(notice('history.errAct', error));
    } finally {
      setActingId('');
    }
  };

  const openTrash = () => {
    invoke('open_trash').catch((error) => setScreenNotice(notice('history.errOpenTrash', error)));
  };

  const acting = actingId !== '';
  const shown = operations.slice(0, shownCount);

  return (
    <div className="screen history">
      <ErrorNotice notice={screenNotice} />
      <section className="card trash-card" aria-label={t('history.trashTitle')}>
        <div className="trash-icon" aria-hidden="true">
          <TrashIcon />
        </div>
        <div className="trash-text">
          <h2 className="card-title">{t('history.trashTitle')}</h2>
          <p className="muted">{t('history.trashNote')}</p>
        </div>
        <button type="button" className="button" onClick={openTrash}>
          {t('history.openTrash')}
        </button>
      </section>

      <section className="card" aria-label={t('history.activity')}>
        <div className="card-head">
          <div>
            <h2 className="card-title">{t('history.title')}</h2>
            <p className="muted">{t('history.sub')}</p>
          </div>
          <button type="button" className="button" disabled={acting} onClick={() => void load()}>
            {t('common.refresh')}
          </button>
        </div>
        {loaded && operations.length === 0 ? (
          <p className="empty-line">{t('history.empty')}</p>
        ) : (
          <ul className="rows">
            {shown.map((op) => {
              const words = statusWords(op, t('history.aFolder'));
              const status = pill(op);
              const reply = replies[op.id];
              const replyShown = reply ? replyText(reply.status) : null;
              return (
                <li key={op.id} className="row history-row">
                  <div className="row-text">
                    <strong className="row-title" title={op.filename}>
                      {op.filename}
                    </strong>
                    <span className="row-sub" title={op.detail ?? undefined}>
                      {t(words.key, words.params)}
                      {DETAIL_SEPARATOR}
                      {t(op.origin === 'phone' ? 'history.fromPhone' : 'history.fromComputer')}
                      {DETAIL_SEPARATOR}
                      {op.folderName ?? t('history.folderClosed')}
                    </span>
                    {showsFindInTrash(op) && <span className="row-note">{t('history.findInTrash')}</span>}
                    {showsReadd(op) && <span className="row-note">{t('history.readd')}</span>}
                    {reply && replyShown && (
                      <p className={replyShown.warning ? 'reply warning' : 'reply'} role="status" title={reply.message}>
                        {t(replyShown.key)}
                      </p>
                    )}
                  </div>
                  <div className="row-end">
                    <span className={`pill ${status.tone}`}>{t(status.key)}</span>
                    {(op.canUndo || op.canReconcile) && (
                      <span className="row-actions">
                        {op.canUndo && (
                          <button type="button" className="button small" disabled={acting} onClick={() => void act(op, 'undo_operation')}>
                            {t('history.undo')}
                          </button>
                        )}
                        {op.canReconcile && (
                          <button type="button" className="button small" disabled={acting} onClick={() => void act(op, 'reconcile_operation')}>
                            {t('history.reconcile')}
                          </button>
                        )}
                      </span>
                    )}
                  </div>
                </li>
              );
            })}
          </ul>
        )}
        {operations.length > shownCount && (
          <div className="more-row">
            <button type="button" className="button" onClick={() => setShownCount((n) => n + HISTORY_PAGE_SIZE)}>
              {t('history.more', { count: operations.length - shownCount })}
            </button>
          </div>
        )}
      </section>
    </div>
  );
}
