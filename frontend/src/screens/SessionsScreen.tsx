// The session list with the import of recording files.
import { useRef } from 'react';
import { useText } from '../i18n';
import { useConfirm } from '../panels/ConfirmDialog';
import type { Archive } from '../frame/archive';

export function SessionsScreen({ archive }: { archive: Archive }) {
  const { t } = useText();
  const input = useRef<HTMLInputElement>(null);
  const confirm = useConfirm();
  const selected = archive.sessions.find((s) => s.session_id === archive.selectedId) ?? null;
  const rename = () => {
    if (!selected) return;
    const answer = window.prompt(t('Новое имя сессии'), selected.display_name || selected.track_name || selected.session_id);
    if (answer !== null && answer.trim()) void archive.rename(selected.session_id, answer);
  };
  const remove = async () => {
    if (!selected) return;
    const sure = await confirm({
      title: t('Удалить выбранную сессию и ее круги?'),
      description: t('Удалить выбранную сессию и ее круги?'),
      subject: selected.display_name || selected.track_name || selected.session_id,
      confirmLabel: t('Удалить'),
    });
    if (sure) void archive.remove(selected.session_id);
  };
  return (
    <section className="screen sessions" data-onboarding-target="sessions" data-section-help-target="sessions">
      <div className="row-actions">
        <button type="button" disabled={archive.busy} onClick={() => input.current?.click()}>{t('Импорт .quillstep')}</button>
        <input ref={input} type="file" hidden data-testid="import-file" onChange={(e) => {
          const file = e.target.files?.[0];
          e.target.value = '';
          if (file) void archive.importFile(file);
        }} />
        <button type="button" disabled={archive.busy || !selected} onClick={rename}>{t('Переименовать')}</button>
        <button type="button" disabled={archive.busy || !selected}
          onClick={() => selected && void archive.setFavourite(selected.session_id, !selected.is_favorite)}>{t('Избранное')}</button>
        <button type="button" disabled={archive.busy || !selected} onClick={() => void remove()}>{t('Удалить')}</button>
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
