import { useCallback, useEffect, useRef, useState } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { invoke } from '../shell';
import { ConfirmDialog } from '../components/ConfirmDialog';
import { ErrorNotice, notice, type Notice } from '../components/ErrorNotice';
import { PhoneIcon } from '../components/icons';
import { useClock, usePolling } from '../hooks';
import { CLOCK_TICK_MS, Latest, PAIRING_POLL_MS } from '../lib/timers';
import { LIST_SEPARATOR, formatDate, formatRemaining, remainingSeconds, sameLocalDay } from '../lib/format';
import type { DeviceInfoView, InvitationInfo, PairingStatusInfo } from '../types';
import { PairingQr } from './PairingQr';
import type { FolderRef } from './ReviewScreen';

export function PhoneScreen({
  folders,
  onChooseFolder,
  onPhoneCount,
}: {
  folders: FolderRef[];
  onChooseFolder(): void;
  onPhoneCount(count: number): void;
}) {
  const { t, language, preference } = useI18n();
  const [status, setStatus] = useState<PairingStatusInfo | null>(null);
  const [phones, setPhones] = useState<DeviceInfoView[]>([]);
  const [invitation, setInvitation] = useState<InvitationInfo | null>(null);
  const [phonesAtInvitation, setPhonesAtInvitation] = useState(0);
  const [busy, setBusy] = useState(false);
  const [screenNotice, setScreenNotice] = useState<Notice | null>(null);
  const [removing, setRemoving] = useState<DeviceInfoView | null>(null);
  const now = useClock(CLOCK_TICK_MS, invitation);
  const phonesRef = useRef(phones);
  phonesRef.current = phones;
  const latest = useRef(new Latest());

  const remaining = invitation ? remainingSeconds(invitation.expiresAtUnix, now) : 0;
  const unexpired = invitation !== null && remaining > 0;

  const refresh = useCallback(async () => {
    const ticket = latest.current.next();
    try {
      const [nextStatus, devices] = await Promise.all([invoke('pairing_service_status'), invoke('list_paired_devices')]);
      if (!latest.current.isCurrent(ticket)) return;
      const live = devices.filter((d) => d.revokedAt === null);
      setStatus(nextStatus);
      setPhones(live);
      onPhoneCount(live.length);
    } catch (error) {
      if (latest.current.isCurrent(ticket)) setScreenNotice(notice('pair.errGeneral', error));
    }
  }, [onPhoneCount]);

  // On show, when the number of open folders or the language setting
  // changes, and every 2 s while a valid code is on screen.
  useEffect(() => {
    void refresh();
  }, [refresh, folders.length, preference]);
  usePolling(() => void refresh(), PAIRING_POLL_MS, unexpired, [], false);

  // A phone that paired while the code was shown: the code has done its job.
  useEffect(() => {
    if (invitation && phones.length > phonesAtInvitation) setInvitation(null);
  }, [invitation, phones.length, phonesAtInvitation]);

  const start = async () => {
    setBusy(true);
    setScreenNotice(null);
    try {
      let answer = await invoke('pairing_service_status');
      const suggested = answer.suggestedAddress;
      if (suggested === null) {
        setStatus(answer); // shows the no-network note
        return;
      }
      if (answer.running && answer.bindAddress !== suggested) answer = await invoke('stop_pairing_service');
      if (!answer.running) answer = await invoke('start_pairing_service', { bindHost: suggested });
      setStatus(answer);
      setPhonesAtInvitation(phonesRef.current.length);
      setInvitation(await invoke('create_pairing_invitation', { ttlSecs: null }));
    } catch (error) {
      setScreenNotice(notice('pair.errStart', error));
    } finally {
      setBusy(false);
    }
  };

  const stop = async () => {
    setBusy(true);
    setInvitation(null); // the code goes at once, even if the stop fails
    try {
      setStatus(await invoke('stop_pairing_service'));
    } catch (error) {
      setScreenNotice(notice('pair.errStop', error));
    } finally {
      setBusy(false);
    }
  };

  const confirmRemoval = async () => {
    const phone = removing;
    if (!phone) return;
    setBusy(true);
    setScreenNotice(null);
    try {
      await invoke('revoke_paired_device', { deviceId: phone.deviceId });
      setPhones((list) => list.filter((p) => p.deviceId !== phone.deviceId));
      setRemoving(null);
      await refresh();
    } catch (error) {
      setScreenNotice(notice('pair.errRemove', error));
      setRemoving(null);
    } finally {
      setBusy(false);
    }
  };

  const noNetwork = status !== null && status.suggestedAddress === null;
  const removalDialog = removing && (
    <ConfirmDialog
      title={t('pair.removeTitle', { name: removing.name })}
      message={t('pair.removeMessage')}
      confirmLabel={t('pair.removeConfirm')}
      busy={busy}
      onConfirm={() => void confirmRemoval()}
      onCancel={() => {
        if (!busy) setRemoving(null);
      }}
    />
  );

  if (folders.length === 0) {
    return (
      <div className="screen phone">
        <ErrorNotice notice={screenNotice} />
        <section className="card empty-state" aria-label={t('title.phone')}>
          <h2 className="card-title">{t('pair.chooseFirstTitle')}</h2>
          <p className="muted">{t('pair.chooseFirstBody')}</p>
          <button type="button" className="button primary" onClick={onChooseFolder}>
            {t('common.chooseFolder')}
          </button>
        </section>
        {removalDialog}
      </div>
    );
  }

  let pairingCard = null;
  if (phones.length === 0 || invitation) {
    let body;
    if (!invitation) {
      body = (
        <div className="pair-start">
          <div className="pair-illustration" aria-hidden="true">
            <PhoneIcon />
          </div>
          <h2 className="card-title">{t('title.phone')}</h2>
          <p className="muted">{t('pair.intro')}</p>
          {noNetwork && <p className="note warning">{t('pair.noWifi')}</p>}
          <button type="button" className="button primary large" disabled={busy || status === null} onClick={() => void start()}>
            {busy ? t('pair.preparing') : t('title.phone')}
          </button>
        </div>
      );
    } else if (unexpired) {
      body = (
        <div className="pair-code">
          <div className="qr-frame">
            <PairingQr text={invitation.payloadJson} label={t('pair.qrLabel')} />
          </div>
          <div className="pair-code-text">
            <h2 className="card-title">{t('pair.scanTitle')}</h2>
            <p className="countdown">{t('pair.codeFor', { time: formatRemaining(remaining) })}</p>
            <p>{t('pair.willSee', { folders: invitation.folders.map((f) => f.name).join(LIST_SEPARATOR) })}</p>
            <div className="button-row">
              <button type="button" className="button" disabled={busy} onClick={() => void start()}>
                {t('pair.newCode')}
              </button>
              <button type="button" className="button" disabled={busy} onClick={() => void stop()}>
                {t('pair.stop')}
              </button>
            </div>
            <details className="trouble">
              <summary>{t('pair.trouble')}</summary>
              <p>{t('pair.troubleBody')}</p>
            </details>
          </div>
        </div>
      );
    } else {
      body = (
        <div className="pair-start">
          <h2 className="card-title">{t('pair.expiredTitle')}</h2>
          <p className="muted">{t('pair.expiredBody')}</p>
          <button type="button" className="button primary" disabled={busy} onClick={() => void start()}>
            {t('pair.newCode')}
          </button>
        </div>
      );
    }
    pairingCard = (
      <section className="card pairing" aria-label={t('title.phone')}>
        {body}
      </section>
    );
  }

  return (
    <div className="screen phone">
      <ErrorNotice notice={screenNotice} />
      {pairingCard}
      {phones.length > 0 && !invitation && (
        <section className="card" aria-label={t('pair.connected')}>
          <div className="card-head">
            <h2 className="card-title">{t('pair.connected')}</h2>
            <button type="button" className="button" disabled={busy || status === null || noNetwork} onClick={() => void start()}>
              {busy ? t('pair.preparing') : t('pair.connectAnother')}
            </button>
          </div>
          {noNetwork && <p className="note warning">{t('pair.noWifi')}</p>}
          <ul className="rows">
            {phones.map((phone) => (
              <li key={phone.deviceId} className="row">
                <div className="row-icon" aria-hidden="true">
                  <PhoneIcon />
                </div>
                <div className="row-text">
                  <strong className="row-title">{phone.name}</strong>
                  <span className="row-sub">
                    {sameLocalDay(phone.pairedAt, now) ? t('pair.pairedToday') : t('pair.pairedOn', { date: formatDate(phone.pairedAt, language) })}
                  </span>
                  <span className="row-sub">
                    {t('pair.canSee', { folders: phone.folders.length > 0 ? phone.folders.join(LIST_SEPARATOR) : t('pair.nothing') })}
                  </span>
                </div>
                <button type="button" className="button small" disabled={busy} onClick={() => setRemoving(phone)}>
                  {t('pair.remove')}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      {removalDialog}
    </div>
  );
}
