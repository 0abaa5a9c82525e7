// The "OBS" settings tab: the overlay server switch, widget links, appearance and sizes with a
// live preview, and the OBS Studio control (connect, scenes, add or update a widget source).
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Activity, ChartColumn, CircleGauge, Droplets, Fuel, Gauge, LifeBuoy, SlidersHorizontal, Thermometer, Timer, TrendingUp, Disc3, type LucideIcon } from 'lucide-react';
import { useText } from '../i18n';
import { service_json } from '../shell/connection';
import { answers, route_shape, type Answer } from '../shell/shapes';
import { UnitSystem } from '../prefs/units';
import { obs_error_text, obs_texts } from './obsTexts';
import './obs.css';
import {
  obsKeys, obsLostCodes, obsWidgets, obs_appearance_read, obs_branding_read, obs_layouts_read, obs_port, obs_store,
  overlay_link_check, preview_src, source_key, source_selection, widget_box, widget_link, type ObsAppearance, type ObsLayout,
} from './obsRules';

type OverlayStatus = Answer<'overlay'>;
type ControlStatus = Answer<'obsControl'>;
type Snapshot = Partial<Answer<'obsSnapshot'>>;

const sliderSteps = { scale: [50, 200], font: [80, 150], chart: [60, 180], wheel: [60, 160] } as const;

const widgetIcons: Record<string, LucideIcon> = {
  speed: Gauge, pedals: Activity, steering: LifeBuoy, timing: Timer, fuel: Fuel, tyres: Thermometer, inputs: SlidersHorizontal,
  delta: TrendingUp, forecast: Droplets, speedometer: CircleGauge, tachometer: Disc3, pedals_split: ChartColumn,
};

// Memoised: the frame re-renders with every live update, the hidden tab need not.
export const ObsPanel = memo(function ObsPanel({ visible }: { visible: boolean }) {
  const { language } = useText();
  const x = obs_texts();
  const [overlay, setOverlay] = useState<OverlayStatus | null>(null);
  const [overlayError, setOverlayError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [portText, setPortText] = useState('8766');
  const [notice, setNotice] = useState<string | null>(null);
  const [manualLink, setManualLink] = useState<string | null>(null);
  const [appearance, setAppearance] = useState<ObsAppearance>(obs_appearance_read());
  const [branding, setBranding] = useState(obs_branding_read());
  const [layouts, setLayouts] = useState(obs_layouts_read());
  const [prefsFailed, setPrefsFailed] = useState(false);
  const [selected, setSelected] = useState('speed');
  const units = UnitSystem.read();
  const editor = useRef<HTMLDivElement>(null);

  const loadOverlay = useCallback(async () => {
    try {
      const status = await service_json('/api/obs', { timeoutMs: 10_000, fallback: 'load', shape: answers.overlay });
      setOverlay(status);
      setOverlayError(null);
      if (typeof status?.port === 'number') setPortText(String(status.port));
    } catch (e) {
      setOverlayError(e instanceof Error && e.message.startsWith('obs_') ? e.message : 'load');
    }
  }, []);
  useEffect(() => { if (visible) void loadOverlay(); }, [visible, loadOverlay]);

  const postOverlay = async (body: Record<string, unknown>) => {
    setBusy(true);
    try {
      const status = await service_json('/api/obs', { method: 'POST', body, timeoutMs: 20_000, fallback: 'save', shape: answers.overlay });
      setOverlay(status);
      setOverlayError(null);
      return true;
    } catch (e) {
      const code = e instanceof Error ? e.message : 'save';
      setOverlayError(['obs_port_unavailable', 'obs_config_unreadable', 'obs_save_failed', 'obs_invalid_config'].includes(code) ? code : 'save');
      return false;
    } finally {
      setBusy(false);
    }
  };

  const store = (key: string, value: unknown) => setPrefsFailed(!obs_store(key, value));
  const setLayout = (id: string, next: ObsLayout) => {
    const all = { ...layouts, [id]: next };
    setLayouts(all);
    store(obsKeys.layouts, all);
  };

  const checked = overlay?.url ? overlay_link_check(overlay.url) : null;
  const linkProblem = checked && !checked.ok ? checked.error : null;
  const active = overlay?.active === true && !!checked?.ok;
  const linkOptions = (id: string) => ({ widget: id, brand: branding[id], lang: language, units, style: appearance.style, opacity: appearance.opacity, layout: layouts[id] });
  const linkFor = (id: string) => (active ? widget_link(overlay!.url, linkOptions(id)) : null);
  const name = (id: string) => (x as Record<string, string>)[id] ?? id;

  const copy = async (id: string) => {
    const link = linkFor(id);
    if (!link) return;
    try {
      await navigator.clipboard.writeText(link);
      setManualLink(null);
      setNotice(name(id) + ': ' + x.copied);
    } catch {
      setManualLink(link);
    }
  };

  const box = widget_box(selected, appearance.style, layouts[selected]);
  const badge = overlay?.active ? x.ready : overlay?.enabled ? x.unable : x.disabled;

  return (
    <section className="settings-card obs-panel" aria-label={x.title}>
      <h2>{x.title}</h2>
      <div className="obs-switch-row">
        <label className="obs-switch">
          <input type="checkbox" role="switch" disabled={!overlay || busy} checked={!!overlay?.enabled}
            onChange={(e) => postOverlay({ enabled: e.target.checked })} /> {x.enable}
        </label>
        <span className="obs-badge" data-testid="obs-badge" data-active={overlay?.active === true}>{badge}</span>
      </div>
      {overlayError && (
        <p className="archive-error" role="alert">
          {(x as Record<string, string>)[overlayError] ?? x.save}{' '}
          <button type="button" onClick={() => void loadOverlay()}>{x.retry}</button>
          {overlayError === 'obs_config_unreadable' && <button type="button" onClick={() => postOverlay({ reset: true })}>{x.reset}</button>}
        </p>
      )}
      {linkProblem && <p className="archive-error" role="alert">{(x as Record<string, string>)[linkProblem]}</p>}
      {notice && <p className="muted" role="status">{notice}</p>}
      {manualLink && <label className="obs-field">{x.manual} <input readOnly value={manualLink} onFocus={(e) => e.currentTarget.select()} /></label>}

      <details className="obs-security">
        <summary>{x.security}</summary>
        <p className="muted">{x.privacy}</p>
        <div className="obs-actions">
        <label className="obs-field">{x.localPort} <input aria-label={x.localPort} value={portText} onChange={(e) => setPortText(e.target.value)} /></label>
        <button type="button" disabled={busy || !overlay} onClick={() => {
          const port = obs_port(portText);
          if (port === null) { setOverlayError('obs_invalid_config'); return; }
          void postOverlay({ port, enabled: !!overlay?.enabled });
        }}>{x.applyPort}</button>
        <button type="button" disabled={busy || !overlay} onClick={async () => {
          if (!window.confirm(x.renewConfirm)) return;
          if (await postOverlay({ rotate: true })) setNotice(x.renewed);
        }}>{x.renew}</button>
        </div>
      </details>

      <fieldset className="obs-appearance">
        <legend>{x.appearance}</legend>
        <select aria-label={x.appearance} value={appearance.style} onChange={(e) => {
          const next = { ...appearance, style: e.target.value as ObsAppearance['style'] };
          setAppearance(next);
          store(obsKeys.appearance, next);
        }}>
          <option value="compact">{x.compact}</option>
          <option value="card">{x.card}</option>
        </select>
        <label className="obs-slider"><span>{x.transparency}</span><input type="range" min={0} max={100} step={5} value={100 - appearance.opacity} onChange={(e) => {
          const next = { ...appearance, opacity: 100 - Number(e.target.value) };
          setAppearance(next);
          store(obsKeys.appearance, next);
        }} /><output>{100 - appearance.opacity} %</output></label>
        <p className="muted">{x.appearanceHelp}</p>
      </fieldset>
      {prefsFailed && <p className="archive-error">{x.prefsFailed}</p>}

      <div className="obs-editor" ref={editor}>
        <h3>{x.editor}</h3>
        <p className="muted">{x.manualHelp}</p>
        <select aria-label={x.widget} value={selected} onChange={(e) => setSelected(e.target.value)}>
          {obsWidgets.map((w) => <option key={w.id} value={w.id}>{name(w.id)}</option>)}
        </select>
        {(['scale', 'font', 'chart', 'wheel'] as const).filter((k) => k === 'scale' || k === 'font'
          || (k === 'chart' && ['inputs', 'pedals', 'pedals_split'].includes(selected)) || (k === 'wheel' && ['inputs', 'steering'].includes(selected))).map((k) => (
          <label key={k} className="obs-slider"><span>{{ scale: x.widgetSize, font: x.textSize, chart: x.chartHeight, wheel: x.wheelSize }[k]}</span>
            <input type="range" step={5} min={sliderSteps[k][0]} max={sliderSteps[k][1]} value={layouts[selected][k]}
              onChange={(e) => setLayout(selected, { ...layouts[selected], [k]: Number(e.target.value) })} /><output>{layouts[selected][k]} %</output>
          </label>
        ))}
        <p>{x.sourceSize}: <strong data-testid="obs-source-size">{box.sourceWidth + ' × ' + box.sourceHeight + ' px'}</strong></p>
        <div className="obs-actions">
          <button type="button" onClick={() => setLayout(selected, { scale: 100, font: 100, chart: 100, wheel: 100 })}>{x.resetSizes}</button>
          <button type="button" disabled={!active} onClick={() => copy(selected)}>{x.copy}</button>
        </div>
        <p className="muted">{x.layoutHelp}</p>
        {visible && (
          <div className="obs-preview-frame">
            <iframe className="obs-preview" title={name(selected)} src={preview_src(linkOptions(selected))} width={box.width} height={box.height} />
          </div>
        )}
        <p className="muted">{x.demoNote} {x.waitingNote}</p>
      </div>

      <ul className="obs-widgets">
        {obsWidgets.map((w) => {
          const b = widget_box(w.id, appearance.style, layouts[w.id]);
          const Icon = widgetIcons[w.id] ?? Gauge;
          const edit = () => { setSelected(w.id); editor.current?.scrollIntoView?.({ block: 'nearest' }); };
          return (
            <li key={w.id} className="obs-widget" data-widget={w.id}>
              <div className="obs-widget-head">
                <Icon size={18} aria-hidden className="obs-widget-icon" />
                <strong>{name(w.id)}</strong>
                <span className="muted obs-widget-size">{b.sourceWidth + ' × ' + b.sourceHeight + ' px'}</span>
              </div>
              <p className="muted obs-widget-description">{(x as Record<string, string>)['desc_' + w.id]}</p>
              <label className="obs-check"><input type="checkbox" checked={branding[w.id]} onChange={(e) => {
                const next = { ...branding, [w.id]: e.target.checked };
                setBranding(next);
                store(obsKeys.branding, next);
              }} /> {x.branding}</label>
              <div className="obs-actions">
                <button type="button" onClick={edit}>{x.sizeButton}</button>
                <button type="button" disabled={!active} onClick={() => copy(w.id)}>{x.copy}</button>
                <button type="button" onClick={edit}>{x.previewDemo}</button>
              </div>
            </li>
          );
        })}
      </ul>
      <p className="muted">{x.brandingHelp}</p>
      <p className="muted">{x.tyreScale}</p>

      <ObsControl visible={visible} widget={selected} onWidget={setSelected}
        payload={active ? { url: linkFor(selected)!, width: box.sourceWidth, height: box.sourceHeight } : null} />
    </section>
  );
});

function ObsControl({ visible, widget, onWidget, payload }: {
  visible: boolean; widget: string; onWidget(id: string): void; payload: { url: string; width: number; height: number } | null;
}) {
  const x = obs_texts();
  const [status, setStatus] = useState<Partial<ControlStatus> | null>(null);
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [port, setPort] = useState('4455');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  // The payload text of the last confirmed apply: its notice shows only while the panel's payload
  // is still the one OBS holds.
  const [applied, setApplied] = useState<string | null>(null);
  const [source, setSource] = useState<string | null>(null);
  const [auto, setAuto] = useState(false);
  const creation = useRef(crypto.randomUUID());
  const runningRef = useRef(false);
  const placement = useRef('');
  const lastApplied = useRef<string | null>(null);

  const act = useCallback(async <T,>(path: string, body: unknown): Promise<T | null> => {
    if (runningRef.current) return null;
    runningRef.current = true;
    setRunning(true);
    setError(null);
    setNotice(null);
    setApplied(null);
    try {
      return (await service_json(path, { method: 'POST', body, timeoutMs: 20_000, fallback: 'obs_request_failed', shape: route_shape('POST', path) })) as T;
    } catch (e) {
      const code = e instanceof Error ? e.message : 'obs_request_failed';
      setError(code);
      setAuto(false);
      if (obsLostCodes.has(code)) setStatus((s) => ({ ...(s ?? {}), connected: false }));
      return null;
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  }, []);

  const adopt = (snap: Snapshot | undefined | null) => {
    if (!snap) return;
    setSnapshot(snap);
  };

  useEffect(() => {
    if (!visible) { setAuto(false); return; }
    service_json('/api/obs/control', { timeoutMs: 20_000, shape: answers.obsControl }).then((s) => {
      setStatus(s);
      if (typeof s?.port === 'number') setPort(String(s.port));
      setRemember(s?.saved_password === true);
      if (s?.config_error) setError('obs_config_corrupt');
      if (s?.connected) void act<Snapshot>('/api/obs/control/refresh', {}).then(adopt);
    }).catch(() => setError('obs_request_failed'));
  }, [visible, act]);

  const sources = (snapshot?.sources ?? []).filter((s) => s.widget === widget);
  const chosen = source_selection(snapshot?.sources ?? [], widget, source);
  useEffect(() => { if (chosen !== source) setSource(chosen); }, [chosen, source]);

  // A new placement draws a new creation id and stops auto-apply.
  const key = JSON.stringify([snapshot?.collection, snapshot?.scene, widget, chosen, visible]);
  useEffect(() => {
    if (placement.current !== key) {
      placement.current = key;
      creation.current = crypto.randomUUID();
      setAuto(false);
      setApplied(null);
    }
  }, [key]);

  // Scenes refreshed every 10 s while visible and connected.
  useEffect(() => {
    if (!visible || !status?.connected) return;
    const timer = setInterval(() => { if (!runningRef.current) void act<Snapshot>('/api/obs/control/refresh', { scene: snapshot?.scene }).then(adopt); }, 10_000);
    return () => clearInterval(timer);
  }, [visible, status?.connected, snapshot?.scene, act]);

  const selectedSource = (snapshot?.sources ?? []).find((s) => source_key(s) === chosen) ?? null;
  const place = () => ({ ...payload!, collection: snapshot?.collection, scene: snapshot?.scene, creation_id: creation.current });
  const create = async () => {
    if (!payload) return;
    const asked = key;
    const answer = await act<{ source: Record<string, unknown> }>('/api/obs/control/create', place());
    if (!answer?.source || asked !== placement.current) return;
    const added = answer.source;
    setSnapshot((s) => ({ ...(s ?? {}), sources: [...(s?.sources ?? []).filter((x) => source_key(x) !== source_key(added)), added] }));
    setSource(source_key(added));
    creation.current = crypto.randomUUID();
    setNotice(x.created);
  };
  // What OBS holds: the payload of the last apply it confirmed (or the one current when
  // auto-apply was switched on). The timer re-arms after every action, so a change made while an
  // apply ran is sent once that apply ends instead of waiting for the next scene refresh.
  const payloadText = payload ? JSON.stringify(payload) : null;
  const apply = useCallback(async () => {
    if (!payload || !selectedSource) return;
    const asked = placement.current;
    const sent = JSON.stringify(payload);
    const body = { ...selectedSource, ...place() };
    const answer = await act<{ source: Record<string, unknown> }>('/api/obs/control/apply', body);
    if (answer && asked === placement.current) {
      lastApplied.current = sent;
      setApplied(sent);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [payloadText, selectedSource, act]);

  // Auto-apply 650 ms after the last change of the payload or the end of the last action.
  useEffect(() => {
    if (!auto || running || !status?.connected || !selectedSource || !payloadText || payloadText === lastApplied.current) return;
    const timer = setTimeout(() => { if (!runningRef.current && payloadText !== lastApplied.current) void apply(); }, 650);
    return () => clearTimeout(timer);
  }, [auto, running, status?.connected, selectedSource, payloadText, apply]);

  const portNumber = obs_port(port);
  const useSaved = status?.saved_password === true && password === '' && portNumber === status?.port;
  const placeholder = status?.saved_password && portNumber === status?.port ? x.savedPassword : '';
  const scenes = useMemo(() => snapshot?.scenes ?? [], [snapshot]);
  return (
    <section className="obs-control" aria-label={x.connectTitle}>
      <h3>{x.connectTitle}</h3>
      {error && <p className="archive-error" role="alert">{obs_error_text(error, x)}</p>}
      {notice && <p className="muted" role="status">{notice}</p>}
      {!notice && applied !== null && applied === payloadText && <p className="muted" role="status">{x.applied}</p>}
      {!status?.connected ? (
        <div>
          <p className="muted">{x.connectHelp}</p>
          <div className="obs-actions">
          <label className="obs-field">{x.obsPort} <input aria-label={x.obsPort} value={port} onChange={(e) => setPort(e.target.value)} /></label>
          <label className="obs-field">{x.password}
            {/* The hidden copy of the placeholder widens the field to the whole text in every language. */}
            <span className="obs-password">
              <input aria-label={x.password} type="password" maxLength={1024} value={password}
                placeholder={placeholder} onChange={(e) => setPassword(e.target.value)} />
              <span className="obs-password-sizer" aria-hidden>{placeholder}</span>
            </span>
          </label>
          <label className="obs-check"><input type="checkbox" disabled={!status?.can_remember} checked={remember} onChange={(e) => setRemember(e.target.checked)} /> {x.remember}</label>
          <button type="button" disabled={!status || running || portNumber === null} onClick={async () => {
            const answer = await act<ControlStatus>('/api/obs/control/connect', { port: portNumber, password, use_saved: useSaved, remember });
            setPassword('');
            if (answer) { setStatus(answer); adopt(answer.snapshot); }
          }}>{x.connect}</button>
          </div>
        </div>
      ) : (
        <div>
          <label className="obs-field">{x.scene} <select aria-label={x.scene} value={snapshot?.scene ?? ''} disabled={running}
            onChange={(e) => void act<Snapshot>('/api/obs/control/refresh', { scene: e.target.value }).then(adopt)}>
            {scenes.map((s) => <option key={s} value={s}>{s}</option>)}
          </select></label>
          <label className="obs-field">{x.widget} <select aria-label={x.widget} value={widget} onChange={(e) => onWidget(e.target.value)}>
            {obsWidgets.map((w) => <option key={w.id} value={w.id}>{(x as Record<string, string>)[w.id]}</option>)}
          </select></label>
          <label className="obs-field">{x.existing} <select aria-label={x.existing} value={chosen ?? ''} onChange={(e) => setSource(e.target.value || null)}>
            <option value="">{sources.length ? x.choose : x.noMatch}</option>
            {sources.map((s) => <option key={source_key(s)} value={source_key(s)}>{String(s.name ?? '')}</option>)}
          </select></label>
          <button type="button" disabled={running || !payload} onClick={create}>{x.create}</button>
          <button type="button" disabled={running || !payload || !selectedSource} onClick={() => void apply()}>{x.apply}</button>
          <button type="button" disabled={running} onClick={() => void act<Snapshot>('/api/obs/control/refresh', { scene: snapshot?.scene }).then(adopt)}>{x.refresh}</button>
          <button type="button" disabled={running} onClick={async () => { const s = await act<ControlStatus>('/api/obs/control/disconnect', {}); if (s) setStatus(s); }}>{x.disconnect}</button>
          <label className="obs-check"><input type="checkbox" checked={auto} onChange={(e) => { lastApplied.current = payloadText; setAuto(e.target.checked); }} /> {x.auto}</label>
          <p className="muted">{x.autoHelp} {x.placement}</p>
        </div>
      )}
      {(status?.saved_password === true || !!status?.config_error) && (
        <button type="button" className="obs-forget" disabled={running} onClick={async () => {
          const s = await act<ControlStatus>('/api/obs/control/forget', {});
          if (s) { setStatus(s); setRemember(s.saved_password === true); }
        }}>{x.forget}</button>
      )}
    </section>
  );
}
