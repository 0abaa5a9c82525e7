// The session list with the import of recording files.
import { useRef } from 'react';
import { useText } from '../i18n';
import type { Archive } from '../frame/archive';

export function SessionsScreen({ archive }: { archive: Archive }) {
  const { t } = useText();
  const input = useRef<HTMLInputElement>(null);
  return (
    <section className="screen sessions" data-onboarding-target="sessions" data-section-help-target="sessions">
      <div className="row-actions">
        <button type="button" disabled={archive.busy} onClick={() => input.current?.click()}>{t('Импорт .quillstep')}</button>
        <input ref={input} type="file" hidden data-testid="import-file" onChange={(e) => {
          const file = e.target.files?.[0];
          e.target.value = '';
          if (file) void archive.importFile(file);
        }} />
      </div>
      {archive.loading && <p>{t('Загрузка…')}</p>}
      {!archive.loading && archive.sessions.length === 0 && <p className="muted">{t('Сессий пока нет')}</p>}
      <ul className="session-list">
        {archive.sessions.map((s) => (
          <li key={s.session_id} aria-current={s.session_id === archive.selectedId ? 'true' : undefined}>
            <button type="button" onClick={() => archive.select(s.session_id)}>
              {s.display_name || s.track_name || t('Неизвестная трасса')}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
