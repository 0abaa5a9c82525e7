// The archive data the frame shares with the screens: the session list (polled every 5 s), the
// progression view, the selected and comparison runs, and the session actions.
import { startTransition, useCallback, useEffect, useRef, useState } from 'react';
import { api_path, service_fetch, service_json } from '../shell/connection';
import { importFileLimit, recordLimitText } from '../record/recordErrorText';
import { run_load } from './runLoad';
import { answer_read } from '../shell/connection';
import { answers, type ProgressionView, type RunAnswer, type SessionRow as SessionRowAnswer } from '../shell/shapes';

export type SessionRow = SessionRowAnswer;
export type Run = RunAnswer;

export const importDetailTexts: Record<string, string> = {
  import_too_large: 'Запись превышает лимит размера или количества отсчётов.',
  unsupported_import_format: 'Для импорта выберите файл .quillstep.',
  invalid_record: 'Файл .quillstep повреждён или не соответствует формату.',
  unsupported_record_version: 'Эта версия формата .quillstep пока не поддерживается.',
  duplicate_import_laps: 'В записи повторяются номера кругов.',
  import_no_complete_laps: 'В записи нет завершённых кругов.',
  import_save_failed: 'Не удалось сохранить импорт на диск.',
};

// The text key (or composed text) for a refused or failed import; null when the file may be sent.
export function import_file_check(name: string, size: number): string | null {
  if (!/\.quillstep$/i.test(name)) return 'Для импорта выберите файл .quillstep.';
  if (size > importFileLimit) return recordLimitText(`record_limit_file:${size}:${importFileLimit}`);
  return null;
}

export function import_detail_text(detail: string): string {
  return importDetailTexts[detail] ?? recordLimitText(detail) ?? 'Не удалось обработать запись. Исходные данные не изменены.';
}

// The list as the frame shows it: the archive's order (newest start first), except that the run
// imported last leads it. An imported run keeps the start time it was driven at, so the archive
// alone would file it among older sessions where the driver who just brought it in cannot see it.
export function imported_first<T extends { session_id: string }>(rows: T[], importedId: string | null): T[] {
  if (!importedId) return rows;
  const at = rows.findIndex((r) => r.session_id === importedId);
  if (at <= 0) return rows;
  return [rows[at], ...rows.slice(0, at), ...rows.slice(at + 1)];
}

// Said when an import or an opened file turns out to be a session the archive already holds.
export const alreadyArchivedText = 'Эта сессия уже есть в архиве.';

// The list once the run `id` came in from outside: first, and there at once when `row` is given
// before the list's next load brings it.
export function imported_into<T extends { session_id: string }>(rows: T[], id: string, row?: T): T[] {
  return imported_first(row && !rows.some((r) => r.session_id === id) ? [row, ...rows] : rows, id);
}

export function lap_shown_number(lap: { session_lap_number?: number; lap_number?: number }): number {
  const n = lap.session_lap_number ?? lap.lap_number ?? 1;
  return Math.max(1, Number(n) || 1);
}

export interface Archive {
  sessions: SessionRow[];
  loading: boolean;
  error: string | null;
  // The failure of the last session action, kept apart from the list's own load error.
  actionError: string | null;
  // Shows a failure of an action outside the archive (a lap that cannot be analysed).
  fail(text: string | null): void;
  // What the last import found when it was no failure (the recording was already archived),
  // said beside the session it is about.
  notice: { text: string; sessionId: string } | null;
  notify(text: string, sessionId: string): void;
  progression: ProgressionView | null;
  progressionFailed: boolean;
  // A view answered by a progression action: it replaces the polled one, keeping its records.
  progressionReplace(view: ProgressionView | null): void;
  // Members answered by the progress sync, merged into the view.
  progressionMerge(members: Record<string, unknown>): void;
  selectedId: string | null;
  selectedRun: Run | null;
  // The run being loaded, with null in place of each lap's trace points: there as soon as the
  // answer is read, while the trace points still come over (null once the whole run is in).
  selectedSummary: Run | null;
  select(id: string | null): void;
  refresh(): Promise<void>;
  // An import from outside the screen's own button (catalog, a file opened with the application,
  // a cloud copy): the run leads the list from now on, until another import takes its place. A
  // given row joins the list at once when the list does not hold it yet.
  imported(id: string, row?: SessionRow): void;
  importFile(file: File): Promise<void>;
  rename(id: string, name: string): Promise<void>;
  setFavourite(id: string, favourite: boolean): Promise<void>;
  remove(id: string): Promise<void>;
  setReference(id: string, lap: number): Promise<void>;
  removeLap(id: string, lap: number): Promise<void>;
  busy: boolean;
}

export function useArchive(): Archive {
  const [sessions, setSessions] = useState<SessionRow[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [notice, setNotice] = useState<Archive['notice']>(null);
  const [progression, setProgression] = useState<ProgressionView | null>(null);
  const [progressionFailed, setProgressionFailed] = useState(false);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [selectedRun, setSelectedRun] = useState<Run | null>(null);
  const [selectedSummary, setSelectedSummary] = useState<Run | null>(null);
  const [busy, setBusy] = useState(false);
  // Bumped by actions that change the selected run's laps without changing their count.
  const [runVersion, setRunVersion] = useState(0);
  const generation = useRef(0);
  // Bumped when an action or the sync changes the view, so an older poll's answer is dropped.
  const progressionEpoch = useRef(0);
  const busyRef = useRef(false);
  const selectedRef = useRef<string | null>(null);
  const importedRef = useRef<string | null>(null);
  selectedRef.current = selectedId;
  const sessionsRef = useRef(sessions);
  sessionsRef.current = sessions;

  const loadList = useCallback(async () => {
    const started = generation.current;
    try {
      const body = await service_json(
        api_path(['api', 'runs'], { summary: 'true', include_progress: 'false' }), { timeoutMs: 5000, shape: answers.runList });
      if (started !== generation.current) return;
      const runs = imported_first(Array.isArray(body?.runs) ? body.runs : [], importedRef.current);
      setSessions(runs);
      setError(null);
      const current = selectedRef.current;
      if (!current || !runs.some((r) => r.session_id === current)) setSelectedId(runs[0]?.session_id ?? null);
    } catch {
      if (started === generation.current) setError('Не удалось загрузить архив.');
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    let stopped = false;
    let listTimer: ReturnType<typeof setTimeout> | undefined;
    let progressionTimer: ReturnType<typeof setTimeout> | undefined;
    const listLoop = async () => {
      await loadList();
      if (!stopped) listTimer = setTimeout(listLoop, 5000);
    };
    const progressionLoop = async () => {
      const epoch = progressionEpoch.current;
      try {
        const body = await service_json('/api/progression', { timeoutMs: 30_000, shape: answers.progression });
        if (!stopped && epoch === progressionEpoch.current) {
          setProgression(body?.progression ?? null);
          setProgressionFailed(false);
        }
      } catch {
        if (!stopped) setProgressionFailed(true);
      }
      if (!stopped) progressionTimer = setTimeout(progressionLoop, 5000);
    };
    void listLoop();
    void progressionLoop();
    return () => {
      stopped = true;
      clearTimeout(listTimer);
      clearTimeout(progressionTimer);
    };
  }, [loadList]);

  // Takes a session out of the list and the selection at once; a list answer on its way from
  // before is dropped, so it cannot bring the session back.
  const forget = useCallback((id: string) => {
    generation.current += 1;
    const rest = sessionsRef.current.filter((r) => r.session_id !== id);
    sessionsRef.current = rest;
    setSessions(rest);
    if (selectedRef.current === id) {
      selectedRef.current = rest[0]?.session_id ?? null;
      setSelectedId(selectedRef.current);
    }
    setError(null);
  }, []);

  const selectedRow = sessions.find((s) => s.session_id === selectedId);
  const completed = selectedRow?.laps_completed ?? selectedRow?.laps_count ?? 0;
  useEffect(() => {
    if (!selectedId) {
      setSelectedRun(null);
      setSelectedSummary(null);
      return;
    }
    const controller = new AbortController();
    let retry: ReturnType<typeof setTimeout> | undefined;
    const load = async () => {
      try {
        // Read in a worker: the answer of a long session is tens of megabytes. The screens take
        // it in as transitions, which React renders in slices between the page's other work. The
        // run is read through its declared shape as soon as it is there without its trace points.
        const run = await run_load(api_path(['api', 'runs', selectedId]), {
          timeoutMs: 30_000, signal: controller.signal,
          onSummary: (summary) => {
            if (controller.signal.aborted) return;
            const read = answer_read(answers.runSummary, { run: summary }, 'GET /api/runs/:id').run;
            startTransition(() => setSelectedSummary(read as Run));
          },
        });
        if (!controller.signal.aborted) {
          startTransition(() => {
            setSelectedRun(run as Run | null);
            setSelectedSummary(null);
          });
        }
      } catch (failure) {
        if (controller.signal.aborted) return;
        // A session the service no longer has (deleted here, in another window, or between a
        // list and this read) is let go: asking again would only fail again.
        if (failure instanceof Error && failure.message === 'session_not_found') {
          forget(selectedId);
          return;
        }
        setError('Не удалось загрузить детали сессии. Повторяем запрос...');
        retry = setTimeout(load, 5000);
      }
    };
    void load();
    return () => {
      controller.abort();
      clearTimeout(retry);
    };
  }, [selectedId, completed, runVersion]);

  const action = useCallback(async (work: () => Promise<void>, failure: string) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setActionError(null);
    setNotice(null);
    try {
      await work();
    } catch (e) {
      setActionError(e instanceof ActionText ? e.message : failure);
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
    await loadList();
  }, [loadList]);

  const importFile = useCallback((file: File) => action(async () => {
    const refused = import_file_check(file.name, file.size);
    if (refused) throw new ActionText(refused);
    const response = await service_fetch(api_path(['api', 'runs', 'import'], { filename: file.name }), {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream' },
      body: file,
      timeoutMs: 600_000,
    });
    let body: any = null;
    try {
      body = await response.json();
    } catch {
      body = null;
    }
    if (!response.ok || !body?.run) throw new ActionText(import_detail_text(String(body?.detail ?? '')));
    body = answer_read(answers.runImport, body, 'POST /api/runs/import');
    importedRef.current = body.run.session_id;
    setSelectedId(body.run.session_id);
    if (body.already_exists === true) setNotice({ text: alreadyArchivedText, sessionId: body.run.session_id });
  }, 'Не удалось обработать запись. Исходные данные не изменены.'), [action]);

  const imported = useCallback((id: string, row?: SessionRow) => {
    importedRef.current = id;
    setSessions((rows) => imported_into(rows, id, row));
  }, []);

  const progressionReplace = useCallback((view: ProgressionView | null) => {
    progressionEpoch.current += 1;
    setProgression((current) => (view && current && 'records' in current ? { ...view, records: current.records } : view));
  }, []);
  const progressionMerge = useCallback((members: Record<string, unknown>) => {
    progressionEpoch.current += 1;
    setProgression((current) => (current ? { ...current, ...members } : current));
  }, []);

  return {
    sessions, loading, error, actionError, notice, progression, progressionFailed, selectedId, selectedRun, selectedSummary, busy,
    progressionReplace, progressionMerge,
    select: setSelectedId,
    fail: setActionError,
    notify: (text, sessionId) => setNotice({ text, sessionId }),
    refresh: loadList,
    imported,
    importFile,
    rename: (id, name) => action(async () => {
      const trimmed = name.trim();
      if (!trimmed) return;
      await service_json(api_path(['api', 'runs', id]), { method: 'PATCH', body: { display_name: trimmed }, timeoutMs: 10_000 });
    }, 'Не удалось переименовать сессию'),
    setFavourite: (id, favourite) => action(async () => {
      generation.current += 1;
      await service_json(api_path(['api', 'runs', id, 'favorite']), { method: 'PUT', body: { is_favorite: favourite }, timeoutMs: 10_000 });
    }, 'Не удалось изменить избранное. Повторите попытку.'),
    remove: (id) => action(async () => {
      await service_json(api_path(['api', 'runs', id]), { method: 'DELETE', timeoutMs: 10_000 });
      forget(id);
    }, 'Не удалось удалить сессию'),
    setReference: (id, lap) => action(async () => {
      await service_json(api_path(['api', 'runs', id, 'reference']), { method: 'POST', body: { lap_number: lap }, timeoutMs: 10_000 });
      setRunVersion((n) => n + 1);
    }, 'Не удалось назначить reference круг'),
    removeLap: (id, lap) => action(async () => {
      const body = await service_json(api_path(['api', 'runs', id, 'laps', lap]), { method: 'DELETE', timeoutMs: 10_000, shape: answers.run });
      if (body?.run && id === selectedRef.current) {
        setSelectedRun(body.run);
        setSelectedSummary(null);
      }
    }, 'Не удалось удалить круг'),
  };
}

// A failure whose text is already the one to show.
class ActionText extends Error {}
