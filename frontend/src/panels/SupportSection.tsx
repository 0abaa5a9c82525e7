// The support controls: save the support bundle to a file of the user's choice.
import { useState } from 'react';
import { useText } from '../i18n';
import { appVersion } from '../version';
import { desktop_invoke, is_desktop_shell } from '../shell/bridge';
import { diagnostics_report, diagnostics_snapshot } from '../diagnostics/recorder';
import { support_bundle_build, support_bundle_file_name, support_bundle_save, type NativeSupportPart } from '../diagnostics/bundle';

export function SupportSection() {
  const { t, language } = useText();
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<'saved' | 'failed' | null>(null);

  const save = async () => {
    if (busy) return;
    setBusy(true);
    setResult(null);
    try {
      const snapshot = await diagnostics_snapshot();
      const native = is_desktop_shell() ? await desktop_invoke<NativeSupportPart>('support_diagnostics') : null;
      const bytes = await support_bundle_build(appVersion, language, snapshot, native);
      if (await support_bundle_save(support_bundle_file_name(), bytes)) setResult('saved');
    } catch (error) {
      diagnostics_report('ERROR', 'support.export', error);
      setResult('failed');
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="settings-card support-section">
      <h2>{t('Диагностика и поддержка')}</h2>
      <p className="muted">{t('Сохраните ZIP и приложите его к обращению в поддержку. Укажите время проблемы и шаги для её повторения.')}</p>
      <div className="settings-row">
        <span>{t('Журнал ошибок приложения')}</span>
        <button type="button" disabled={busy} onClick={save}>
          {busy ? t('Загрузка…') : t('Сохранить диагностику')}
        </button>
      </div>
      <p className="muted">{t('Архив содержит технические журналы и версию приложения, без базы заездов. Типичные секреты и личные пути скрываются. Проверьте файлы перед отправкой; автоматически ничего не отправляется.')}</p>
      {!is_desktop_shell() && <p className="muted">{t('В браузере доступны только события интерфейса за текущее открытие страницы.')}</p>}
      {result === 'saved' && <p role="status">{t('Диагностика сохранена.')}</p>}
      {result === 'failed' && <p role="alert">{t('Не удалось сохранить диагностику. Проверьте доступ к папке и свободное место.')}</p>}
    </section>
  );
}
