// Cards of the general settings tab: which car groups are recorded automatically, the look of
// lap B in comparisons (shown in the interface card), and the telemetry relay.
import { useEffect, useRef, useState } from 'react';
import { useText } from '../i18n';
import { service_json } from '../shell/connection';
import { answers, type Answer } from '../shell/shapes';
import { comparison_appearance, appearancePresets, lap_b_style, chartChannels, type ComparisonAppearance } from '../analysis/workspace';
import { theme_current, theme_subscribe, theme_palettes } from '../prefs/theme';
import { card_texts, comparisonTexts, relayTexts } from './cardTexts';
import {
  recordingGroups, recording_group_label, recording_toggle, relay_add_target, relay_error_key, relay_status_line,
  relayFormats, relayFormatLabels, relayTargetLimit, type RelayConfig,
} from './rules';

export function RecordingCard({ visible }: { visible: boolean }) {
  const { t } = useText();
  const [excluded, setExcluded] = useState<string[] | null>(null);
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (!visible) return;
    const abort = new AbortController();
    service_json('/api/recording/preferences', { timeoutMs: 10_000, signal: abort.signal, shape: answers.recordingPreferences })
      .then((body) => { if (Array.isArray(body?.excluded)) { setExcluded(body.excluded); setFailed(false); } else setFailed(true); })
      .catch(() => { if (!abort.signal.aborted) setFailed(true); });
    return () => abort.abort();
  }, [visible]);
  const toggle = async (group: string, recorded: boolean) => {
    if (!excluded) return;
    setSaving(true);
    try {
      const body = await service_json('/api/recording/preferences', { method: 'POST', body: { excluded: recording_toggle(excluded, group, recorded) }, timeoutMs: 10_000, shape: answers.recordingPreferences });
      if (!Array.isArray(body?.excluded)) throw new Error('invalid');
      setExcluded(body.excluded);
      setFailed(false);
    } catch {
      setFailed(true);
    } finally {
      setSaving(false);
    }
  };
  return (
    <section className="settings-card recording-card">
      <h2>{t('Сохранение заездов по группам машин')}</h2>
      <p className="muted">{t('Выберите группы для автоматической записи новых заездов. Сохранённые заезды, прогресс, ручная запись повторов и импорт остаются без изменений.')}</p>
      <div className="group-switches">
        {recordingGroups.map((g) => (
          <label key={g}>
            <input type="checkbox" role="switch" disabled={!excluded || saving} checked={!!excluded && !excluded.includes(g)}
              onChange={(e) => toggle(g, e.target.checked)} />
            {t(recording_group_label(g))}
          </label>
        ))}
      </div>
      {saving && <p className="muted">{t('Сохранение…')}</p>}
      {failed && <p className="archive-error" role="alert">{t('Не удалось загрузить или сохранить настройки записи.')}</p>}
    </section>
  );
}

function useLight() {
  const [light, setLight] = useState(theme_palettes[theme_current()]?.light === true);
  useEffect(() => theme_subscribe((th) => setLight(theme_palettes[th]?.light === true)), []);
  return light;
}

const throttle = chartChannels.find((c) => c.id === 'throttle')!;
const previewA = 'M0 44 L40 44 L70 12 L150 12 L170 40 L200 48 L230 14 L280 14';
const previewB = 'M0 44 L50 44 L80 12 L140 12 L165 36 L205 48 L240 16 L280 16';

// The look of lap B in comparisons; a part of the interface card, beside the theme.
export function ComparisonAppearancePicker() {
  useText();
  const texts = card_texts(comparisonTexts);
  const light = useLight();
  const [value, setValue] = useState<ComparisonAppearance>(comparison_appearance.read());
  const [failed, setFailed] = useState(false);
  useEffect(() => comparison_appearance.subscribe(setValue), []);
  const save = (next: ComparisonAppearance) => {
    setValue(next);
    setFailed(!comparison_appearance.save(next));
  };
  return (
    <section className="comparison-appearance" aria-labelledby="comparison-appearance-title">
      <h3 id="comparison-appearance-title">{texts.title}</h3>
      <p className="muted">{texts.help}</p>
      <fieldset className="preset-picker">
        {appearancePresets.map((preset) => {
          const style = lap_b_style(preset, light, throttle);
          return (
            <label key={preset} className="preset-option">
              <input type="radio" name="comparison-preset" checked={value.preset === preset} onChange={() => save({ ...value, preset })} />
              <span>{texts[preset]}</span>
              <svg width={280} height={56} viewBox="0 0 280 56" role="img" aria-label={texts.preview}>
                <path d={previewA} fill="none" stroke={throttle.colour} strokeWidth={style.widthA} />
                <path d={previewB} fill="none" stroke={style.colour} strokeWidth={style.widthB} strokeDasharray={style.dash} />
              </svg>
            </label>
          );
        })}
      </fieldset>
      <label><input type="checkbox" checked={value.differences} onChange={(e) => save({ ...value, differences: e.target.checked })} /> {texts.strip}</label>
      <p className="muted">{texts.stripHelp}</p>
      <div className="strip-examples">
        <button type="button" aria-pressed={!value.differences} onClick={() => save({ ...value, differences: false })}>{texts.without}</button>
        <button type="button" aria-pressed={value.differences} onClick={() => save({ ...value, differences: true })}>{texts.with}</button>
      </div>
      {failed && <p className="archive-error" role="alert">{texts.saveError}</p>}
    </section>
  );
}

type RelayAnswer = Answer<'relay'>;

export function RelayCard({ visible }: { visible: boolean }) {
  useText();
  const texts = card_texts(relayTexts);
  const [status, setStatus] = useState<RelayAnswer | null>(null);
  const [draft, setDraft] = useState<RelayConfig | null>(null);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [cycle, setCycle] = useState(0);
  const draftRef = useRef(draft);
  draftRef.current = draft;

  useEffect(() => {
    if (!visible) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const abort = new AbortController();
    const poll = async () => {
      try {
        const answer = await service_json('/api/telemetry/relay', { timeoutMs: 10_000, signal: abort.signal, shape: answers.relay });
        if (stopped) return;
        setStatus(answer);
        if (!draftRef.current && answer?.config) setDraft(answer.config);
        setError((e) => (e === 'load' ? null : e));
      } catch {
        if (!stopped) setError('load');
      }
      if (!stopped) timer = setTimeout(poll, 2000);
    };
    void poll();
    return () => { stopped = true; abort.abort(); clearTimeout(timer); };
  }, [visible, cycle]);

  const edit = (next: RelayConfig) => { setDraft(next); setDirty(true); setError(null); };
  const save = async () => {
    if (!draft || !dirty) return;
    setSaving(true);
    try {
      const answer = await service_json('/api/telemetry/relay', { method: 'POST', body: draft, timeoutMs: 10_000, fallback: 'relay_invalid', shape: answers.relay });
      setStatus(answer);
      if (answer?.config) setDraft(answer.config);
      setDirty(false);
      setError(null);
      setCycle((c) => c + 1);
    } catch (e) {
      setError(relay_error_key(e instanceof Error ? e.message : ''));
    } finally {
      setSaving(false);
    }
  };
  const errorText = error === 'load' ? texts.loadError : error === 'relay_save_failed' ? texts.saveError : error ? texts.validationError : null;
  const targets = draft?.targets ?? [];
  return (
    <section className="settings-card relay-card">
      <h2>{texts.title}</h2>
      <p className="muted">{texts.description}</p>
      <p className="muted">{texts.instructions}</p>
      <fieldset disabled={saving || !draft}>
        <label><input type="checkbox" role="switch" checked={!!draft?.enabled} onChange={(e) => draft && edit({ ...draft, enabled: e.target.checked })} /> {texts.enable}</label>
        {targets.map((target, i) => (
          <div key={i} className="relay-target">
            <label>{texts.host} <input aria-label={texts.host} value={target.host}
              onChange={(e) => edit({ ...draft!, targets: targets.map((x, j) => (j === i ? { ...x, host: e.target.value } : x)) })} /></label>
            <label>{texts.port} <input aria-label={texts.port} type="number" min={1} max={65535} value={target.port}
              onChange={(e) => edit({ ...draft!, targets: targets.map((x, j) => (j === i ? { ...x, port: Number(e.target.value) } : x)) })} /></label>
            <label>{texts.format} <select aria-label={texts.format} value={target.format}
              onChange={(e) => edit({ ...draft!, targets: targets.map((x, j) => (j === i ? { ...x, format: e.target.value } : x)) })}>
              {relayFormats.map((f) => <option key={f} value={f}>{f === 'original' ? texts.original : relayFormatLabels[f]}</option>)}
            </select></label>
            <button type="button" onClick={() => edit({ ...draft!, targets: targets.filter((_, j) => j !== i) })}>{texts.remove}</button>
          </div>
        ))}
        <button type="button" disabled={targets.length >= relayTargetLimit} onClick={() => draft && edit(relay_add_target(draft))}>{texts.add}</button>
        <button type="button" disabled={!dirty} onClick={save}>{saving ? texts.saving : texts.save}</button>
        <span className="muted">{dirty ? texts.unsaved : status ? texts.saved : ''}</span>
      </fieldset>
      {errorText && <p className="archive-error" role="alert">{errorText}</p>}
      {status?.error ? <p className="archive-error">{texts.damaged}</p> : null}
      <ul className="relay-status">
        {(status?.targets ?? []).map((target, i) => <li key={i}>{relay_status_line(target, texts)}</li>)}
        <li>{[`${texts.queueDrops}: ${status?.queue_dropped ?? 0}`, `${texts.loops}: ${status?.loop_packets ?? 0}`, `${texts.invalid}: ${status?.invalid_packets ?? 0}`].join(' · ')}</li>
      </ul>
      <p className="muted">{texts.counters}</p>
    </section>
  );
}
