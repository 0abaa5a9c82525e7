// The settings screen: the setting cards grouped into tabs, each card behind its own error
// boundary so one failing card leaves the others working.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { useText, language_change } from '../i18n';
import { interfaceLanguages } from '../i18n/languages';
import { theme_current, theme_ids, theme_palettes, theme_set, theme_subscribe, type ThemeId } from '../prefs/theme';
import { card_texts, themeTexts } from '../cards/cardTexts';
import { ComparisonAppearancePicker } from '../cards/SettingsCards';
import { UnitSystem, type UnitSystemId } from '../prefs/units';
import { is_desktop_shell } from '../shell/bridge';
import { SectionErrorBoundary } from '../panels/ErrorBoundary';
import { SupportSection } from '../panels/SupportSection';
import { UpdatePanel } from '../panels/UpdatePanel';

type TabId = 'general' | 'engineer' | 'obs' | 'support';

export function settings_tabs(desktop: boolean): { id: TabId; label: string }[] {
  const tabs: { id: TabId; label: string }[] = [
    { id: 'general', label: 'Общие' },
    { id: 'engineer', label: 'Голосовой инженер' },
  ];
  if (desktop) tabs.push({ id: 'obs', label: 'OBS' });
  tabs.push({ id: 'support', label: 'Диагностика и поддержка' });
  return tabs;
}

function InterfaceCard() {
  const { t, language } = useText();
  const [languageFailed, setLanguageFailed] = useState(false);
  const [units, setUnits] = useState<UnitSystemId>(UnitSystem.read());
  const [unitsFailed, setUnitsFailed] = useState(false);
  const [theme, setTheme] = useState<ThemeId>(theme_current());
  const [themeFailed, setThemeFailed] = useState(false);
  useEffect(() => theme_subscribe(setTheme), []);
  useEffect(() => UnitSystem.subscribe(setUnits), []);
  const themeText = card_texts(themeTexts);
  return (
    <section className="settings-card" data-onboarding-target="settings-interface">
      <h2>{t('Интерфейс')}</h2>
      <label className="settings-row">
        <span>{t('Язык интерфейса')}</span>
        <select value={language} onChange={(e) => setLanguageFailed(!language_change(e.target.value))}>
          {interfaceLanguages.map((l) => <option key={l.code} value={l.code}>{l.name}</option>)}
        </select>
      </label>
      {languageFailed && <p role="alert">{t('Не удалось сохранить язык на этом устройстве.')}</p>}
      <label className="settings-row">
        <span>{t('Система измерений')}</span>
        <select value={units} onChange={(e) => setUnitsFailed(!UnitSystem.set(e.target.value as UnitSystemId))}>
          <option value="metric">{t('Метрическая')}</option>
          <option value="imperial">{t('Имперская (Великобритания)')}</option>
          <option value="us">{t('США')}</option>
        </select>
      </label>
      {unitsFailed && <p role="alert">{t('Не удалось сохранить систему измерений на этом устройстве.')}</p>}
      <fieldset className="theme-picker" data-onboarding-target="settings-themes" aria-describedby="theme-help">
        <legend>{themeText.title}</legend>
        <p id="theme-help" className="muted theme-help">{themeText.help}</p>
        {theme_ids.map((id) => {
          const c = theme_palettes[id];
          return (
            <label key={id} className="theme-option" style={{
              ['--swatch-bg' as string]: c.bg, ['--swatch-panel' as string]: c.panel,
              ['--swatch-line' as string]: c.line, ['--swatch-accent' as string]: c.accent,
            }}>
              <input type="radio" name="theme" value={id} checked={theme === id}
                onChange={() => setThemeFailed(!theme_set(id))} />
              <span className="swatch" aria-hidden><i /><i /><i /></span>
              <span>{themeText[id]}</span>
            </label>
          );
        })}
      </fieldset>
      {themeFailed && <p role="alert">{themeText.error}</p>}
      <ComparisonAppearancePicker />
    </section>
  );
}

function GuideCard({ onRestartTour, onShowGuide }: { onRestartTour(): void; onShowGuide(): void }) {
  const { t } = useText();
  return (
    <section className="settings-card">
      <h2>{t('Подсказки')}</h2>
      <div className="row-actions">
        <button type="button" onClick={onShowGuide}>{t('Показать первые шаги')}</button>
        <button type="button" onClick={onRestartTour}>{t('Пройти обучение заново')}</button>
      </div>
    </section>
  );
}

function Card({ children }: { children: ReactNode }) {
  return <SectionErrorBoundary>{children}</SectionErrorBoundary>;
}

// A card that another module places in the general tab: its own slot and its own boundary, so a
// card failing on a malformed answer is replaced alone.
export function SettingsCardSlot({ children }: { children: ReactNode }) {
  return <div className="settings-card-slot"><Card>{children}</Card></div>;
}

export interface SettingsScreenProps {
  visible: boolean;
  engineerRequest: number;
  engineerHint: boolean;
  onRestartTour(): void;
  onShowGuide(): void;
  engineerPanel?: ReactNode;
  obsPanel?: ReactNode;
  extraGeneral?: ReactNode;
  onTabChange?(tab: string): void;
}

export function SettingsScreen(props: SettingsScreenProps) {
  const { t } = useText();
  const desktop = is_desktop_shell();
  const tabs = settings_tabs(desktop);
  const [tab, setTab] = useState<TabId>('general');
  const tabRefs = useRef<Record<string, HTMLButtonElement | null>>({});
  const lastRequest = useRef(props.engineerRequest);

  useEffect(() => {
    if (props.engineerRequest > lastRequest.current) setTab('engineer');
    lastRequest.current = props.engineerRequest;
  }, [props.engineerRequest]);

  useEffect(() => {
    if (!props.visible || tab !== 'engineer') return;
    const target = document.getElementById('engineer-voice-setup');
    target?.scrollIntoView({ block: 'nearest' });
    if (props.engineerHint) target?.focus();
  }, [props.visible, tab, props.engineerHint, props.engineerRequest]);

  const onTabChange = props.onTabChange;
  useEffect(() => onTabChange?.(tab), [tab, onTabChange]);

  const select = (id: TabId) => {
    setTab(id);
    tabRefs.current[id]?.focus();
  };
  const onKey = (e: KeyboardEvent) => {
    const index = tabs.findIndex((x) => x.id === tab);
    let next = -1;
    if (e.key === 'ArrowRight') next = (index + 1) % tabs.length;
    else if (e.key === 'ArrowLeft') next = (index - 1 + tabs.length) % tabs.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = tabs.length - 1;
    if (next < 0) return;
    e.preventDefault();
    select(tabs[next].id);
  };

  return (
    <section className="screen settings-screen" hidden={!props.visible} data-section-help-target="settings">
      <div role="tablist" className="settings-tabs" aria-label={t('Настройки')} onKeyDown={onKey}>
        {tabs.map((x) => (
          <button key={x.id} type="button" role="tab" id={'settings-tab-' + x.id} aria-selected={tab === x.id}
            aria-controls={'settings-panel-' + x.id} tabIndex={tab === x.id ? 0 : -1}
            ref={(el) => { tabRefs.current[x.id] = el; }} onClick={() => setTab(x.id)}>
            {t(x.label)}
          </button>
        ))}
      </div>
      <div role="tabpanel" id="settings-panel-general" data-section-help-target="settings-general" aria-labelledby="settings-tab-general" hidden={tab !== 'general'}>
        <Card><InterfaceCard /></Card>
        {desktop && props.visible && tab === 'general' && <Card><UpdatePanel settingsForm /></Card>}
        {props.extraGeneral}
        <Card><GuideCard onRestartTour={props.onRestartTour} onShowGuide={props.onShowGuide} /></Card>
      </div>
      <div role="tabpanel" id="settings-panel-engineer" data-section-help-target="settings-engineer" aria-labelledby="settings-tab-engineer" hidden={tab !== 'engineer'}>
        <Card>{props.engineerPanel ?? <section className="settings-card" id="engineer-voice-setup" tabIndex={-1}><h2>{t('Голосовой инженер')}</h2></section>}</Card>
      </div>
      {desktop && (
        <div role="tabpanel" id="settings-panel-obs" data-section-help-target="settings-obs" aria-labelledby="settings-tab-obs" hidden={tab !== 'obs'}>
          <Card>{props.obsPanel ?? <section className="settings-card"><h2>OBS</h2></section>}</Card>
        </div>
      )}
      <div role="tabpanel" id="settings-panel-support" data-section-help-target="settings-support" aria-labelledby="settings-tab-support" hidden={tab !== 'support'}>
        <Card><SupportSection /></Card>
      </div>
    </section>
  );
}
