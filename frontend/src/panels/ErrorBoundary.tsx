// Error boundaries: one around the whole interface (a failed interface page with the update and
// support panels), one around each settings panel (only that panel is replaced).
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { critical_incident_report, diagnostics_report } from '../diagnostics/recorder';
import { text_translate, current_language } from '../i18n';
import { recovery_texts } from './recoveryTexts';
import { SupportSection } from './SupportSection';
import { UpdatePanel } from './UpdatePanel';

// The render-error source: the interface renderer's name.
export const renderErrorSource = 'react';

function failure_text(error: unknown, info: ErrorInfo): string {
  const head = error instanceof Error ? error.stack || error.message : String(error);
  return head + '\n' + (info.componentStack ?? '');
}

export class InterfaceErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    diagnostics_report('ERROR', renderErrorSource, failure_text(error, info));
    critical_incident_report('interface');
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <main className="failure-page">
        <p role="alert">{text_translate('Ошибка интерфейса. Сохраните диагностику и перезапустите приложение.')}</p>
        <button type="button" onClick={() => window.location.reload()}>{text_translate('Повторить')}</button>
        <UpdatePanel recoveryForm />
        <SupportSection />
      </main>
    );
  }
}

export class SectionErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean; attempt: number }> {
  state = { failed: false, attempt: 0 };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    diagnostics_report('ERROR', 'section', failure_text(error, info));
    critical_incident_report('interface');
  }

  render() {
    if (!this.state.failed) return <SectionAttempt key={this.state.attempt}>{this.props.children}</SectionAttempt>;
    const texts = recovery_texts(current_language());
    return (
      <div className="section-failure" role="alert">
        <p>{texts.section}</p>
        <button type="button" onClick={() => this.setState((s) => ({ failed: false, attempt: s.attempt + 1 }))}>{texts.retry}</button>
      </div>
    );
  }
}

// A fresh subtree for every retry.
function SectionAttempt({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
