// The training screen: one exercise from the driver's own laps. A session and a reference lap
// are chosen, the section where time is lost repeatedly is proposed with a practice, the task
// is saved with the service, and the next comparable laps are judged against the state before.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useText } from '../i18n';
import { compareWindow } from '../analysis/lapModel';
import { useConfirm } from '../panels/ConfirmDialog';
import { api_path, service_json } from '../shell/connection';
import { cleanComparableLaps, coachingHistorySteps, favouritesFirst, formatLapTime, isOwnLiveSession, lapStatistics, sameTrackAndCar, shownLapNumber, type Run } from '../analysis/lapRules';
import { exclusionsStore } from '../sessions/sessionList';
import { TrendChart } from '../sessions/TrendChart';
import {
  canStartTask, coaching_plan, comparisonRowOf, load_tasks, pinnedReference, practiceIds, practiceMeasurable, reference_candidates,
  save_tasks, statusTexts, task_evaluation, taskErrorTexts, TaskStoreError, verdictTitles,
  type ComparisonRow, type Practice, type Section, type TaskList, type TrainingTask,
} from './training';

const practiceNames: Record<Practice, string> = {
  coast: 'Переход от тормоза к газу', 'early-brake': 'Повторяемая точка торможения', 'late-throttle': 'Подготовка выхода из поворота',
  'apex-speed': 'Скорость в середине поворота', repeat: 'Стабильное прохождение участка',
};

function excludedKeys(): Set<string> {
  const all = exclusionsStore.read();
  return new Set(Object.entries(all).flatMap(([id, laps]) => Object.keys(laps).map((n) => id + ':' + n)));
}

export function TrainingScreen({ sessions }: { sessions: Run[] }) {
  const { t } = useText();
  const confirm = useConfirm();
  const own = useMemo(() => favouritesFirst(sessions.filter(isOwnLiveSession), (s) => s.is_favorite === true, () => true), [sessions]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const selected = own.find((s) => s.session_id === selectedId) ?? own[0] ?? null;
  const [loaded, setLoaded] = useState<Run[] | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const [referenceKey, setReferenceKey] = useState<string | null>(null);
  const [sectionIndex, setSectionIndex] = useState<number | null>(null);
  const [practice, setPractice] = useState<Practice | null>(null);
  const [mode, setMode] = useState<'task' | 'sections' | 'progress'>('task');
  const [list, setList] = useState<TaskList | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const refreshTasks = useCallback(async () => {
    try {
      setList(await load_tasks());
      setListError(null);
    } catch (error) {
      setListError(taskErrorTexts[error instanceof TaskStoreError ? error.kind : 'load']);
    }
  }, []);
  useEffect(() => { void refreshTasks(); }, [refreshTasks]);

  // The sessions of the selected track and car, loaded in full one after another.
  const scopeIds = useMemo(() => (selected ? sessions.filter((s) => sameTrackAndCar(s, selected)).map((s) => s.session_id).sort() : []),
    [sessions, selected]);
  const scopeKey = scopeIds.join('\n');
  useEffect(() => {
    if (!scopeIds.length) {
      setLoaded(null);
      return;
    }
    const controller = new AbortController();
    setLoaded(null);
    setLoadFailed(false);
    (async () => {
      const runs: Run[] = [];
      for (const id of scopeIds) {
        const body = await service_json<{ run: Run }>(api_path(['api', 'runs', id]), { timeoutMs: 30_000, signal: controller.signal });
        if (body?.run) {
          runs.push(body.run);
          // The laps' traces are built now, one run per task, rather than all at once later.
          await nextTask();
          cleanComparableLaps([body.run]);
        }
      }
      if (!controller.signal.aborted) setLoaded(runs);
    })().catch(() => { if (!controller.signal.aborted) setLoadFailed(true); });
    return () => controller.abort();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scopeKey, attempt]);

  const excluded = excludedKeys();
  const analysed = useMemo(() => (loaded ?? []).map((run): Run => ({
    ...run, laps: (run.laps ?? []).filter((l: any) => !excluded.has(run.session_id + ':' + l.lap_number)),
  })), [loaded, excluded.size]); // eslint-disable-line react-hooks/exhaustive-deps
  const candidates = useMemo(() => (selected ? reference_candidates(analysed, selected.session_id) : []), [analysed, selected]);
  const reference = candidates.find((c) => c.run.session_id + ':' + c.lap.lap_number === referenceKey) ?? candidates[0] ?? null;
  const history = useSlicedHistory(analysed, selected?.session_id ?? null, reference, excluded);
  const listed = (history?.current?.turns ?? []).filter((x) => x.medianLoss !== null).sort((a, b) => (b.medianLoss as number) - (a.medianLoss as number));
  const chosen = listed.find((x) => x.turn.index === sectionIndex) ?? history?.goal ?? listed[0] ?? null;
  const section: Section | null = chosen ? { label: chosen.turn.label, start: chosen.turn.start, end: chosen.turn.end, progress: chosen.turn.progress } : null;
  const currentRun = analysed.find((r) => r.session_id === selected?.session_id) ?? null;

  const rowsByPractice = useMemo(() => cleanRows(reference && section ? currentRun : null, reference, section),
    [reference, currentRun, section?.start, section?.end]); // eslint-disable-line react-hooks/exhaustive-deps
  const rowsFor = (p: Practice) => rowsByPractice[p];
  const recurring = (chosen?.finding?.practice ?? 'repeat') as Practice;
  const offered = practiceIds.filter((p) => reference && practiceMeasurable(p, reference.lap) && coaching_plan(rowsFor(p), p).practice === p);
  const chosenPractice: Practice = practice && offered.includes(practice) ? practice : offered.includes(recurring) ? recurring : 'repeat';
  const rows = rowsFor(chosenPractice);
  const tasks = list?.tasks ?? [];
  const active = tasks.find((x) => !x.completedAt) ?? null;
  const evaluation = active && loaded ? task_evaluation(active, loaded, excluded) : null;

  const save = async (next: TrainingTask[]) => {
    if (!list || saving) return;
    setSaving(true);
    try {
      setList(await save_tasks(list.revision, next));
      setListError(null);
    } catch (error) {
      setListError(taskErrorTexts[error instanceof TaskStoreError ? error.kind : 'save']);
    } finally {
      setSaving(false);
    }
  };
  const start = () => {
    if (!reference || !section || !selected || !list || !canStartTask(tasks, rows, true, true)) return;
    const plan = coaching_plan(rows, practiceMeasurable(chosenPractice, reference.lap) ? chosenPractice : 'repeat');
    const times = rows.map((r) => r.time).sort((a, b) => a - b);
    const exits = rows.map((r) => r.exitSpeed).sort((a, b) => a - b);
    const mid = (v: number[]) => (v.length % 2 ? v[v.length >> 1] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2);
    const watermark = Object.fromEntries((loaded ?? []).map((r) => [r.session_id, Math.max(0, ...(r.laps ?? []).map((l: any) => l.lap_number))]));
    const task: TrainingTask = {
      version: 1, id: crypto.randomUUID(), createdAt: new Date().toISOString(), reference: pinnedReference(reference.run, reference.lap),
      turn: section, practice: plan.practice, coaching: plan,
      baseline: { sessionId: selected.session_id, startedAt: selected.started_at ?? null, time: mid(times), exitSpeed: mid(exits), count: rows.length },
      watermark,
    };
    void save([...tasks, task]);
  };
  const finish = (task: TrainingTask, assess: boolean) => {
    const result = assess && loaded ? task_evaluation(task, loaded, excluded) : task_evaluation(task, [], excluded);
    void save(tasks.map((x) => (x.id === task.id ? { ...x, completedAt: new Date().toISOString(), finishedResult: result } : x)));
  };
  const remove = async (task: TrainingTask) => {
    if (await confirm({
      title: t('Удалить это завершённое задание? Заезды и прогресс сохранятся.'),
      description: t('Удалить это завершённое задание? Заезды и прогресс сохранятся.'), confirmLabel: t('Удалить'),
    })) {
      void save(tasks.filter((x) => x.id !== task.id));
    }
  };
  const repeat = (task: TrainingTask) => {
    if (active || tasks.length >= 20) return;
    const { completedAt: _c, finishedResult: _f, ...rest } = task;
    void _c;
    void _f;
    const watermark = { ...task.watermark };
    for (const r of loaded ?? []) watermark[r.session_id] = Math.max(0, ...(r.laps ?? []).map((l: any) => l.lap_number));
    void save([...tasks, { ...rest, id: crypto.randomUUID(), createdAt: new Date().toISOString(), watermark }]);
  };

  let notice: string | null = null;
  if (!own.length) notice = 'Пока нет своих заездов для тренировки';
  else if (!selected) notice = 'Выберите сессию';
  else if (!selected.track_name || selected.car_id == null) notice = 'Трасса или машина сессии не определены';
  else if (loadFailed) notice = 'Не удалось загрузить данные';
  else if (!loaded) notice = 'Загрузка…';
  const stats = currentRun ? lapStatistics(currentRun.laps ?? []) : null;

  return (
    <section className="screen training" data-onboarding-target="training" data-section-help-target="training">
      <div className="row-actions" role="tablist">
        {([['task', 'Задание'], ['sections', 'Разбор участков'], ['progress', 'Прогресс']] as const).map(([id, label]) => (
          <button key={id} type="button" role="tab" aria-selected={mode === id} onClick={() => setMode(id)}>{t(label)}</button>
        ))}
      </div>
      {own.length > 0 && (
        <label>{t('Сессия')}
          <select value={selected?.session_id ?? ''} onChange={(e) => { setSelectedId(e.target.value); setSectionIndex(null); setReferenceKey(null); }}>
            {own.map((s) => <option key={s.session_id} value={s.session_id}>{s.display_name || s.track_name || s.session_id}</option>)}
          </select>
        </label>
      )}
      {listError && (
        <p role="alert">{t(listError)} <button type="button" onClick={() => void refreshTasks()}>{t('Обновить')}</button></p>
      )}
      {notice ? (
        <p className="muted">{t(notice)}{loadFailed && <button type="button" onClick={() => setAttempt((n) => n + 1)}>{t('Повторить')}</button>}</p>
      ) : (
        <>
          <fieldset>
            <legend>{t('Эталонный круг')}</legend>
            {candidates.map((c) => {
              const key = c.run.session_id + ':' + c.lap.lap_number;
              const origin = c.run.session_id === selected!.session_id ? 'эта сессия' : 'свой архив';
              return (
                <label key={key} className="settings-row">
                  <input type="radio" name="training-reference" checked={reference === c} onChange={() => setReferenceKey(key)} />
                  <span>{formatLapTime(c.lap.lap_time_s)} · {t(origin)} · {(c.gap >= 0 ? '−' : '+') + Math.abs(c.gap).toFixed(1)}%</span>
                </label>
              );
            })}
            {!candidates.length && <p className="muted">{t('Нет чистых кругов для эталона')}</p>}
          </fieldset>
          {mode === 'task' && (
            <div className="training-task">
              {active ? (
                <div className="active-task" data-testid="active-task">
                  <h3>{active.turn.label} · {t(practiceNames[active.practice])}</h3>
                  <p>{t('Эталон')}: {formatLapTime(active.reference.lap.lap_time_s)}</p>
                  {active.coaching && <p>{active.coaching.before.toFixed(2)} → ≤ {active.coaching.target.toFixed(2)}{evaluation?.coaching ? ` · ${evaluation.coaching.hits} / ${evaluation.coaching.total}` : ''}</p>}
                  <p>{Math.min(3, evaluation?.rows.length ?? 0)} / 3</p>
                  {evaluation && <p role="status">{t(statusTexts[evaluation.status])}</p>}
                  {evaluation?.coaching && <p>{t(verdictTitles[evaluation.coaching.verdict])}</p>}
                  {evaluation && evaluation.rows.length > 0 && (
                    <table className="lap-table"><tbody>
                      {evaluation.rows.map((r) => (
                        <tr key={r.sessionId + r.lap.lap_number}>
                          <td>{r.lap.session_lap_number ?? r.lap.lap_number}</td><td>{r.time.toFixed(3)}</td>
                          <td>{(r.time - active.baseline.time >= 0 ? '+' : '') + (r.time - active.baseline.time).toFixed(3)}</td>
                        </tr>
                      ))}
                    </tbody></table>
                  )}
                  <button type="button" disabled={saving} onClick={() => finish(active, true)}>{t('Завершить задание')}</button>
                </div>
              ) : (
                <div>
                  {section && <p>{t('Участок')}: {section.label}</p>}
                  <label>{t('Навык')}
                    <select value={chosenPractice} onChange={(e) => setPractice(e.target.value as Practice)}>
                      {(offered.length ? offered : (['repeat'] as Practice[])).map((p) => <option key={p} value={p}>{t(practiceNames[p])}</option>)}
                    </select>
                  </label>
                  <button type="button" disabled={saving || !canStartTask(list?.tasks ?? null, rows, !!reference, !!selected)} onClick={start}>
                    {t('Начать тренировку')}
                  </button>
                </div>
              )}
              {tasks.filter((x) => x.completedAt).map((x) => (
                <div key={x.id} className="finished-task">
                  <span>{x.turn.label} · {t(practiceNames[x.practice])} · {new Date(x.completedAt!).toLocaleDateString()}</span>
                  <button type="button" disabled={saving || !!active || tasks.length >= 20} onClick={() => repeat(x)}>{t('Повторить упражнение с тем же эталоном')}</button>
                  <button type="button" disabled={saving} onClick={() => void remove(x)}>{t('Удалить')}</button>
                </div>
              ))}
            </div>
          )}
          {mode === 'sections' && (
            <div className="training-sections">
              <ul>
                {listed.slice(0, 6).map((x) => (
                  <li key={x.turn.index}>
                    <button type="button" aria-pressed={chosen === x} onClick={() => setSectionIndex(x.turn.index)}>
                      {x.turn.label}: +{(x.medianLoss as number).toFixed(3)} s ({x.rows.length})
                    </button>
                  </li>
                ))}
              </ul>
              {chosen?.finding ? (
                <p>{chosen.turn.label}: +{chosen.finding.loss.toFixed(3)} s · {chosen.finding.repeats} / {chosen.finding.compared}</p>
              ) : <p className="muted">{t('Пока нет устойчивого вывода')}</p>}
              {stats && <p>{t('Типичный темп')}: {formatLapTime(stats.median)} · {t('Лучший круг')}: {formatLapTime(stats.best)}</p>}
            </div>
          )}
          {mode === 'progress' && history && (
            <TrendChart title={t('Прогресс')} format={(v) => v.toFixed(3)}
              series={[{ name: 'loss', colour: 'var(--theme-accent, #35E3B4)', points: history.history.map((h, i) => {
                const turn = h.turns.find((x) => x.turn.index === chosen?.turn.index);
                return { key: h.run.session_id, position: i + 1, value: turn?.medianLoss ?? h.statistics.median, label: String(i + 1) };
              }) }]} />
          )}
          {currentRun && mode !== 'progress' && rows.length > 0 && (
            <TrendChart title={t('Участок')} format={(v) => v.toFixed(3)}
              series={[{ name: 'lap', colour: 'var(--theme-orange, #f29a69)', points: rows.map((r, i) => ({
                key: String(r.lap.lap_number), position: i + 1, value: r.time, label: String(shownLapNumber(r.lap)),
              })) }]} />
          )}
        </>
      )}
    </section>
  );
}

const nextTask = () => new Promise<void>((ok) => setTimeout(ok, 0));

// The coaching history of the loaded sessions, computed a few sessions per task of the event
// loop so that a long archive never holds the page for long; null until it is complete.
function useSlicedHistory(analysed: Run[], sessionId: string | null, reference: ReturnType<typeof reference_candidates>[number] | null,
  excluded: Set<string>) {
  type History = ReturnType<typeof coachingHistorySteps> extends Generator<void, infer R, void> ? R : never;
  const [result, setResult] = useState<{ key: unknown[]; history: History } | null>(null);
  const key = [analysed, sessionId, reference];
  useEffect(() => {
    if (!sessionId || !reference) return;
    const steps = coachingHistorySteps(analysed, sessionId, reference, excluded);
    let stopped = false;
    const run = () => {
      const until = performance.now() + 30;
      let step = steps.next();
      while (!step.done && performance.now() < until) step = steps.next();
      if (stopped) return;
      if (step.done) setResult({ key, history: step.value });
      else setTimeout(run, 0);
    };
    const timer = setTimeout(run, 0);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, key); // eslint-disable-line react-hooks/exhaustive-deps
  return result && result.key.every((k, i) => k === key[i]) ? result.history : null;
}

// The comparison rows of a session's clean laps in a section against the reference, for every
// practice: each lap is compared once.
function cleanRows(run: Run | null, reference: ReturnType<typeof reference_candidates>[number] | null, section: Section | null) {
  const out = Object.fromEntries(practiceIds.map((p) => [p, [] as ComparisonRow[]])) as Record<Practice, ComparisonRow[]>;
  if (!run || !reference || !section) return out;
  for (const lap of [...(run.laps ?? [])].sort((a: any, b: any) => a.lap_number - b.lap_number)) {
    if (run.session_id === reference.run.session_id && lap.lap_number === reference.lap.lap_number) continue;
    const clean = cleanComparable(run, lap);
    if (!clean || Math.abs(clean.length - reference.trace.length) > 0.1 * reference.trace.length) continue;
    const cmp = compareWindow(clean, reference.trace, section.start, section.end);
    for (const p of practiceIds) {
      const row = comparisonRowOf(run, lap, cmp, reference.lap, p);
      if (row) out[p].push(row);
    }
  }
  return out;
}

function cleanComparable(run: Run, lap: any) {
  return cleanComparableLaps([{ ...run, laps: [lap] }])[0]?.trace ?? null;
}
