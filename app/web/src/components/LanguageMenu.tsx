import { useEffect, useId, useRef, useState } from 'react';
import { useI18n } from '../i18n/I18nProvider';
import { LANGUAGES, LANGUAGE_NAMES, type Preference } from '../i18n/translate';
import { CheckIcon, GlobeIcon } from './icons';

// The rail's language button and its popover. The popover closes on a choice,
// on Escape and on any press outside it (light dismiss).
export function LanguageMenu() {
  const { t, preference, setPreference } = useI18n();
  const [open, setOpen] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const popoverId = useId();

  useEffect(() => {
    if (!open) return;
    const onPointerDown = (event: PointerEvent) => {
      if (!rootRef.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        setOpen(false);
        buttonRef.current?.focus();
      }
    };
    document.addEventListener('pointerdown', onPointerDown);
    document.addEventListener('keydown', onKeyDown);
    // Focus the selected entry so the keyboard starts where the user is.
    rootRef.current?.querySelector<HTMLButtonElement>('[aria-pressed="true"]')?.focus();
    return () => {
      document.removeEventListener('pointerdown', onPointerDown);
      document.removeEventListener('keydown', onKeyDown);
    };
  }, [open]);

  const choose = (next: Preference) => {
    setPreference(next);
    setOpen(false);
    buttonRef.current?.focus();
  };

  const entries: { value: Preference; label: string; lang?: string }[] = [
    { value: 'system', label: t('lang.system') },
    ...LANGUAGES.map((code) => ({ value: code, label: LANGUAGE_NAMES[code], lang: code })),
  ];

  return (
    <div className="language-menu" ref={rootRef}>
      <button
        ref={buttonRef}
        type="button"
        className="rail-item"
        aria-expanded={open}
        aria-controls={popoverId}
        onClick={() => setOpen((value) => !value)}
      >
        <GlobeIcon />
        <span className="rail-text">{t('lang.label')}</span>
      </button>
      {open && (
        <div id={popoverId} className="popover" role="group" aria-label={t('lang.label')}>
          {entries.map((entry) => {
            const selected = entry.value === preference;
            return (
              <button
                key={entry.value}
                type="button"
                lang={entry.lang}
                className={selected ? 'popover-item selected' : 'popover-item'}
                aria-pressed={selected}
                onClick={() => choose(entry.value)}
              >
                <span className="popover-check">{selected && <CheckIcon />}</span>
                {entry.label}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
