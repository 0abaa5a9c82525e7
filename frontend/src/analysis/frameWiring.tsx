// The frame's side of the analysis page: the session list as choosable sources, the comparison
// session (loaded apart from the selected one, retried every 5 s), laps A and B, and the screen
// component that hands all of it to the page.
import { useEffect, useState } from 'react';
import { service_json, api_path } from '../shell/connection';
import { answers } from '../shell/shapes';
import { runBestLap, sessionOrigin, type Run } from './lapRules';
import { AnalysisPage, type SessionSource } from './AnalysisPage';
import type { Archive, SessionRow } from '../frame/archive';
import { text_translate } from '../i18n';
import { start_time_text } from '../i18n/dates';

export function session_name(row: Record<string, any>): string {
  return (row.display_name || row.track_name || text_translate('Сохранённая сессия')) as string;
}

// Rows of the list, or a session from outside the archive (a file, the catalog) that has only some of
// a row's members.
export function analysis_sources(rows: ReadonlyArray<Partial<SessionRow> & { session_id: string }>): SessionSource[] {
  return rows.map((row) => {
    const category = typeof row.car_category === 'string' && row.car_category.trim() ? row.car_category.trim().toUpperCase() : null;
    const name = [row.display_name || row.track_name || text_translate('Неизвестная трасса'), row.car_name || text_translate('Авто --'),
      ...(category ? [category] : []), start_time_text(row.started_at) ?? '--'].join(' · ');
    return {
      id: row.session_id, name, origin: sessionOrigin(row), author: row.catalog_author ?? null, driver: row.driver_name ?? null,
      isReplay: row.recording_source === 'replay', bestLapTime: runBestLap(row), is_favorite: row.is_favorite === true,
      trackName: row.track_name ?? null, carId: row.car_id ?? null, carCategory: category,
    };
  });
}

export interface AnalysisState {
  comparisonId: string | null;
  comparisonRun: Run | null;
  comparisonLoading: boolean;
  comparisonError: string | null;
  lapA: number | null;
  lapB: number | null;
  // The place a training task points at, kept until the driver moves on through the side bar.
  focus: { x: number; z: number } | null;
  setFocus(focus: { x: number; z: number } | null): void;
  // None when it is the selected session.
  setComparison(id: string | null): void;
  // The comparison becomes this session as the selection moves to the old comparison.
  swapWith(id: string | null): void;
  setLaps(a: number | null, b: number | null): void;
  putRun(run: Run): void;
}

export function useAnalysisState(archive: Archive): AnalysisState {
  const [comparisonId, setComparisonId] = useState<string | null>(null);
  const [comparisonRun, setComparisonRun] = useState<Run | null>(null);
  const [comparisonLoading, setLoading] = useState(false);
  const [comparisonError, setError] = useState<string | null>(null);
  const [laps, setLapsState] = useState<{ a: number | null; b: number | null }>({ a: null, b: null });
  const [focus, setFocus] = useState<{ x: number; z: number } | null>(null);

  // A comparison session that left the list is dropped.
  useEffect(() => {
    if (comparisonId && !archive.loading && !archive.sessions.some((s) => s.session_id === comparisonId) && comparisonRun?.session_id !== comparisonId) setComparisonId(null);
  }, [archive.sessions, archive.loading, comparisonId, comparisonRun]);

  useEffect(() => {
    setError(null);
    if (!comparisonId || comparisonId === archive.selectedId) {
      setComparisonRun(null);
      setLoading(false);
      return;
    }
    if (comparisonRun?.session_id === comparisonId) return;
    const controller = new AbortController();
    let retry: ReturnType<typeof setTimeout> | undefined;
    const load = async () => {
      setLoading(true);
      try {
        const body = await service_json(api_path(['api', 'runs', comparisonId]), { timeoutMs: 10_000, signal: controller.signal, shape: answers.run });
        if (body?.run?.session_id !== comparisonId) throw new Error('invalid_session');
        if (!controller.signal.aborted) { setComparisonRun(body.run); setLoading(false); setError(null); }
      } catch {
        if (controller.signal.aborted) return;
        setError('Не удалось загрузить сессию B. Повторяем запрос…');
        retry = setTimeout(load, 5000);
      }
    };
    void load();
    return () => { controller.abort(); clearTimeout(retry); };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [comparisonId, archive.selectedId]);

  return {
    comparisonId, comparisonRun, comparisonLoading, comparisonError, lapA: laps.a, lapB: laps.b, focus, setFocus,
    // The selection may be changing in the same step, so a comparison equal to the selection is
    // left to the loading above, which takes it as none.
    setComparison: (id) => { setComparisonId(id); },
    swapWith: (id) => { setComparisonRun(null); setComparisonId(id); },
    setLaps: (a, b) => setLapsState({ a, b }),
    putRun: (run) => { setComparisonRun(run); setComparisonId(run.session_id); },
  };
}

export function AnalysisScreen({ page, archive, analysis, onReady }: {
  page: 'telemetry' | 'trajectories'; archive: Archive; analysis: AnalysisState;
  onReady?(comparable: boolean, compared: boolean): void;
}) {
  const selected = archive.selectedRun && archive.selectedRun.session_id === archive.selectedId ? archive.selectedRun : null;
  const row = archive.sessions.find((s) => s.session_id === archive.selectedId);
  const sources = analysis_sources(archive.sessions);
  const compRun = analysis.comparisonRun;
  if (compRun && !sources.some((s) => s.id === compRun.session_id)) sources.push(...analysis_sources([compRun as SessionRow]));
  return (
    <AnalysisPage
      page={page}
      sessionId={archive.selectedId}
      sessionName={row ? session_name(row) : selected ? session_name(selected) : text_translate('Сохранённая сессия')}
      laps={selected?.laps ?? null}
      sources={sources}
      loading={archive.loading || (!!archive.selectedId && !selected)}
      initialLapA={analysis.lapA}
      initialLapB={analysis.lapB}
      comparisonId={analysis.comparisonId}
      comparisonLaps={compRun?.laps ?? null}
      comparisonLoading={analysis.comparisonLoading}
      comparisonError={analysis.comparisonError}
      archiveLookups
      focus={analysis.focus}
      onReady={onReady}
      onSessionChange={(id) => { archive.select(id); analysis.setComparison(null); analysis.setLaps(null, null); }}
      onComparisonChange={(id) => { analysis.setComparison(id); analysis.setLaps(analysis.lapA, null); }}
      onBestLap={({ run, lap }) => {
        if (run.session_id === archive.selectedId) analysis.setComparison(null);
        else analysis.putRun(run);
        analysis.setLaps(analysis.lapA, lap);
      }}
      onSwap={(a, b) => {
        if (!analysis.comparisonId) { analysis.setLaps(b, a); return; }
        const other = analysis.comparisonId;
        analysis.swapWith(archive.selectedId);
        archive.select(other);
        analysis.setLaps(b, a);
      }}
    />
  );
}
