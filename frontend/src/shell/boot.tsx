// The interface's boot: capture diagnostics, ask the desktop for the service connection, load
// the profiles and the screens, and show the start-up failure page when any of it fails.
import { createRoot, type Root } from 'react-dom/client';
import { StrictMode } from 'react';
import { critical_incident_report, diagnostics_capture_install, diagnostics_report, page_leaving } from '../diagnostics/recorder';
import { i18n_initialize, text_translate } from '../i18n';
import { RecoveryPanel } from '../panels/RecoveryPanel';
import { SupportSection } from '../panels/SupportSection';
import { UpdatePanel } from '../panels/UpdatePanel';
import { connection_load } from './connection';
import { active_profile_apply } from './profiles';
import { productName } from '../version';

let root: Root | null = null;
let generation = 0;

function StartupFailure() {
  return (
    <main className="failure-page">
      <p role="alert">{text_translate('Не удалось запустить локальный сервер.')}</p>
      <button type="button" onClick={() => void interface_boot(true)}>{text_translate('Повторить')}</button>
      <UpdatePanel recoveryForm />
      <SupportSection />
    </main>
  );
}

const reboot = () => void interface_boot(false);

export async function interface_boot(askConnection = true): Promise<void> {
  if (!root) {
    diagnostics_capture_install();
    i18n_initialize();
    const element = document.getElementById('root');
    if (!element) return;
    root = createRoot(element, {
      onRecoverableError: (error) => diagnostics_report('WARNING', 'react.recoverable', error),
    });
  }
  const mine = ++generation;
  root.render(
    <StrictMode>
      <RecoveryPanel onReconnect={reboot} />
      <div className="boot-placeholder" aria-busy="true">{productName}</div>
    </StrictMode>,
  );
  try {
    if (askConnection) await connection_load();
    await active_profile_apply();
    const [screens, theme] = await Promise.all([import('../frame/screens'), import('../prefs/theme')]);
    if (mine !== generation) return;
    theme.theme_initialize();
    root.render(
      <StrictMode>
        <RecoveryPanel onReconnect={reboot} />
        <screens.Screens key={mine} />
      </StrictMode>,
    );
  } catch (error) {
    // A start-up cut short by a reload is no failure: the reloaded page starts again.
    if (mine !== generation || page_leaving()) return;
    diagnostics_report('ERROR', 'desktop.startup', error);
    critical_incident_report('startup');
    root.render(
      <StrictMode>
        <RecoveryPanel onReconnect={reboot} />
        <StartupFailure />
      </StrictMode>,
    );
  }
}
