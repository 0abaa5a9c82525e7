// The personal cloud storage card: the storage switch and usage, the upload of the selected
// session, and the cloud copies with restore and delete. Shown on the general settings page and,
// with the selected session, on the sessions screen.
import { useEffect, useMemo, useState } from 'react';
import { Cloud, RefreshCw, RotateCcw, Trash2, Upload } from 'lucide-react';
import { useText } from '../i18n';
import { day_text } from '../i18n/dates';
import { website_url } from '../config';
import { is_desktop_shell, open_external_url } from '../shell/bridge';
import { service_json } from '../shell/connection';
import { route_shape } from '../shell/shapes';
import { useCommunityAccount } from '../shell/community';
import { useConfirm } from '../panels/ConfirmDialog';
import { diagnostics_report } from '../diagnostics/recorder';
import {
  VaultController, vault_error_text, vault_mib, vault_poll_due, vault_recent_text, vault_record_subject,
  vault_switch_disabled, vault_upload_disabled, vault_usage_share, vault_usage_text, vaultEmptyState, vaultNoticeTexts,
  type VaultRecord, type VaultState,
} from './vault';

export interface VaultCardProps {
  visible: boolean;
  // The session chosen on the sessions screen; absent on the settings page.
  selectedSession?: { session_id: string; display_name?: string | null; track_name?: string | null } | null;
}

export const vaultPollMs = 4000;

function accountKey(account: Record<string, unknown> | null): string | null {
  if (!account) return null;
  return String(account.member_id ?? '') + ':' + String(account.username ?? '');
}

function dateText(text: string | null | undefined): string {
  return day_text(text) ?? '';
}

export function VaultCard({ visible, selectedSession }: VaultCardProps) {
  const { t, language } = useText();
  const community = useCommunityAccount();
  const confirm = useConfirm();
  const desktop = is_desktop_shell();
  const [state, setState] = useState<VaultState>(vaultEmptyState);
  const controller = useMemo(() => new VaultController(
    (path, options) => service_json(path, { ...options, shape: route_shape(options?.method ?? 'GET', path) }),
    setState,
    (run) => window.dispatchEvent(new CustomEvent('quillstep:vault-restored', { detail: run })),
  ), []);
  useEffect(() => () => controller.dispose(), [controller]);

  const key = desktop ? accountKey(community.account) : null;
  // Becoming visible or another account clears everything and refreshes; a hidden card forgets
  // what it showed, so late answers have nothing to land on.
  useEffect(() => {
    void controller.setAccount(visible ? key : null);
  }, [controller, visible, key]);

  // While something is still being processed, the list is asked again 4 s after each change.
  useEffect(() => {
    if (!vault_poll_due(state, visible)) return;
    const timer = setTimeout(() => void controller.refresh(), vaultPollMs);
    return () => clearTimeout(timer);
  }, [controller, visible, state]);

  if (!desktop) return null;

  const openWebsite = (path: string) => {
    open_external_url(website_url(path, language)).catch((e) => diagnostics_report('WARNING', 'vault.website', e));
  };

  if (!community.account) {
    return (
      <section className="settings-card vault-card">
        <h2><Cloud size={18} aria-hidden /> {t('Личное облачное хранилище')}</h2>
        <p>{t('После регистрации и входа можно включить хранилище до 10 последних сессий (80 МиБ) и переносить их между устройствами.')}</p>
        <div className="row-actions">
          <button type="button" disabled={community.checking}
            onClick={() => window.dispatchEvent(new CustomEvent('quillstep:open-account'))}>{t('Войти')}</button>
          <button type="button" onClick={() => openWebsite('/signup/')}>{t('Зарегистрироваться')}</button>
        </div>
      </section>
    );
  }

  const status = state.status;
  const offered = status?.service_enabled === true;
  const enabled = status?.enabled === true;
  const firstJob = state.jobs[0];
  const removeRecord = (record: VaultRecord) => controller.remove(record, () => confirm({
    title: t('Удалить облачную копию'),
    description: t('Удалить эту сессию из личного хранилища? Локальные сессии, прогресс и публикация в каталоге игроков сохранятся.'),
    subject: vault_record_subject(record, t('кругов')),
    confirmLabel: t('Удалить'),
  }));

  return (
    <section className="settings-card vault-card" aria-busy={state.running !== null}>
      <h2><Cloud size={18} aria-hidden /> {t('Личное облачное хранилище')}</h2>
      {status && !offered && <p className="muted">{t('Личное хранилище пока недоступно на сайте.')}</p>}
      <div className="row-actions">
        <button type="button" className="vault-switch" aria-pressed={enabled} disabled={vault_switch_disabled(state)}
          onClick={() => void controller.setEnabled(!enabled)}>
          {enabled ? t('Выключить хранилище') : t('Включить хранилище')}
        </button>
        <button type="button" onClick={() => openWebsite('/account/storage/')}>{t('Открыть на сайте')}</button>
        <button type="button" disabled={state.running !== null} onClick={() => void controller.manualRefresh()}>
          <RefreshCw size={16} aria-hidden /> {t('Обновить')}
        </button>
      </div>
      {status && (enabled
        ? <p className="muted">{t('Хранилище включено: выбранную сессию можно сохранить в облако и восстановить на другом устройстве.')}</p>
        : <p className="muted">{t('Хранилище выключено: новые сессии не сохраняются, существующие копии можно восстановить.')}</p>)}
      <p className="muted">{t('Облачные копии удаляются после 180 дней без активности, с письмами за 30 и 7 дней. Локальные записи и прогресс сохраняются.')}</p>
      {status && (
        <div className="vault-usage">
          <span>{t('Личное хранилище')}: {vault_usage_text(status.usage, t('МиБ'))} · {t(vault_recent_text(status.usage))}</span>
          <progress max={1} value={vault_usage_share(status.usage)} aria-label={t('Личное хранилище')} />
        </div>
      )}
      {status?.expires_at && dateText(status.expires_at) && (
        <p className="muted">{t('Без дальнейшей активности очистка произойдёт не раньше')} {dateText(status.expires_at)}</p>
      )}
      {selectedSession && (
        <div className="vault-upload row-actions">
          <span>{t('Выбранная сессия')}: {selectedSession.display_name || selectedSession.track_name || selectedSession.session_id}</span>
          <button type="button" disabled={vault_upload_disabled(state)} onClick={() => void controller.upload(selectedSession.session_id)}>
            <Upload size={16} aria-hidden /> {t('Сохранить выбранную сессию в облако')}
          </button>
        </div>
      )}
      <p className="muted">{t('До 10 сессий общим объёмом 80 МиБ. После проверки новой записи старые облачные копии могут быть удалены, чтобы соблюсти эти ограничения. Локальные записи остаются.')}</p>
      <p className="muted">{t('Доступ есть только у вас. Публикация в каталоге игроков — отдельное действие.')}</p>
      {state.running === 'upload' && <p role="status">{t('Отправка сессии…')}</p>}
      {state.running === 'restore' && <p role="status">{t('Восстановление сессии…')}</p>}
      {state.running === null && state.awaitedJob !== null && state.notice === null && <p role="status">{t('Проверка загрузки…')}</p>}
      {state.notice && <p role="status" className="vault-notice" data-notice={state.notice}>{t(vaultNoticeTexts[state.notice])}</p>}
      {state.error && <p role="alert" className="archive-error">{t(vault_error_text(state.error))}</p>}
      {firstJob?.status === 'failed' && !state.error && (
        <p role="alert" className="archive-error">{t(vault_error_text(firstJob.error))}</p>
      )}
      {state.records.length === 0
        ? <p className="muted">{t('Облачных копий пока нет.')}</p>
        : (
          <ul className="vault-records">
            {state.records.map((record) => (
              <li key={record.id} className="vault-record" data-record-id={record.id}>
                <strong>{record.title || record.track_name}</strong>
                <span>{record.track_name} · {record.car_name}</span>
                <span>{record.lap_count} {t('кругов')} · {vault_mib(record.size_bytes, 2)} {t('МиБ')} · {dateText(record.created_at)}</span>
                <span className="row-actions">
                  <button type="button" disabled={state.running !== null} onClick={() => void controller.restore(record)}>
                    <RotateCcw size={16} aria-hidden /> {t('Восстановить и открыть')}
                  </button>
                  <button type="button" disabled={state.running !== null} onClick={() => void removeRecord(record)}>
                    <Trash2 size={16} aria-hidden /> {t('Удалить')}
                  </button>
                </span>
              </li>
            ))}
          </ul>
        )}
    </section>
  );
}
