// The engineer's controls outside the settings: the side bar's button and switch with their
// state, and the dashboard radio card's caption and audio unlock.
import { Activity } from 'lucide-react';
import { useText } from '../i18n';
import type { VoiceEngineerStore, VoiceState } from './store';
import { useVoiceState } from './VoiceEngineerPanel';

export type EngineerIndicator = 'inactive' | 'problem' | 'active';

export function engineerIndicator(state: VoiceState, telemetry: boolean): EngineerIndicator {
  const status = state.packageStatuses[state.settings.language];
  if (!telemetry || status === 'downloading') return 'inactive';
  if (state.error || state.saveFailed || state.catalogError) return 'problem';
  if (state.settings.enabled && (status === 'missing' || status === 'error' || status === undefined)) return 'problem';
  return state.settings.enabled ? 'active' : 'inactive';
}

export function EngineerSideBarControls({ store, telemetry, onOpenSettings }: {
  store: VoiceEngineerStore;
  telemetry: boolean;
  onOpenSettings(hint: boolean): void;
}) {
  const { t } = useText();
  const state = useVoiceState(store);
  const indicator = engineerIndicator(state, telemetry);
  const toggle = () => {
    if (state.settings.enabled) return store.updateSettings({ enabled: false });
    if (state.catalogError || state.packageStatuses[state.settings.language] !== 'ready') return onOpenSettings(true);
    store.updateSettings({ enabled: true });
    void store.unlockAudio();
  };
  return (
    <div className={'engineer-controls ' + indicator} data-engineer-state={indicator} data-onboarding-target="engineer">
      <button type="button" className="side-button" title={t('Голосовой инженер')} aria-label={t('Голосовой инженер')} onClick={() => onOpenSettings(false)}>
        <Activity size={20} aria-hidden />
      </button>
      <button type="button" role="switch" className="engineer-switch" aria-checked={state.settings.enabled}
        aria-label={t('Включить инженера')} title={t('Включить инженера')} onClick={toggle}>
        <span aria-hidden className="switch-knob" />
      </button>
    </div>
  );
}

// The radio card's engineer part: the engineer's last caption in place of the card's own line
// while the engineer is on and has spoken, and the unlock button while the audio is still locked.
export function EngineerRadio({ store, line }: { store: VoiceEngineerStore; line: string }) {
  const { t } = useText();
  const state = useVoiceState(store);
  const on = state.settings.enabled;
  const caption = on ? state.caption : '';
  return (
    <>
      <p className={caption ? 'radio-line caption' : 'radio-line'} aria-live="polite" data-testid="radio-line">{caption || line}</p>
      {on && !state.unlocked && (
        <button type="button" className="radio-unlock" onClick={() => void store.unlockAudio()}>{t('Включить звук')}</button>
      )}
    </>
  );
}
