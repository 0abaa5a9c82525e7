// The training screen: one exercise from the driver's own laps. A session and a reference lap
// are chosen, the section where time is lost repeatedly is proposed with a practice, the task
// is saved with the service, and the next comparable laps are judged against the state before.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useText } from '../i18n';
import { useConfirm } from '../panels/ConfirmDialog';
import { api_path, connection_state } from '../shell/connection';
import { favouritesFirst, formatLapTime, isOwnLiveSession, sameTrackAndCar, shownLapNumber, type Run } from '../analysis/lapRules';
import { exclusionsStore } from '../sessions/sessionList';
import { TrendChart } from '../sessions/TrendChart';
import {
  canStartTask, coaching_plan, load_tasks, practiceIds, save_tasks, statusTexts, task_evaluation, taskErrorTexts, TaskStoreError,
  verdictTitles, type Practice, type Section, type TaskList, type TrainingTask,
} from './training';
import { reportLoadFailure, trainingClient, type TrainingClient } from './trainingClient';
import type { LapMarks, LoadOutcome, TrainingView } from './trainingView';
import type { TrainingFrame } from '../frame/lapActions';

const practiceNames: Record<Practice, string> = {
  coast: 'Переход от тормоза к газу', 'early-brake': 'Повторяемая точка торможения', 'late-throttle': 'Подготовка выхода из поворота',
  'apex-speed': 'Скорость в середине поворота', repeat: 'Стабильное прохождение участка',
};

function excludedKeys(): Set<string> {
  const all = exclusionsStore.read();
  return new Set(Object.entries(all).flatMap(([id, laps]) => Object.keys(laps).map((n) => id + ':' + n)));
}

// The session is the frame's selection when that is an own live session, else the first of those.
export function TrainingScreen({ sessions, frame }: { sessions: Run[]; frame?: TrainingFrame }) {
  const { t } = useText();
  const confirm = useConfirm();
  const own = useMemo(() => favouritesFirst(sessions.filter(isOwnLiveSession), (s) => s.is_favorite === true, () => true), [sessions]);
  const [ownSelection, setOwnSelection] = useState<string | null>(null);
  const selectedId = frame ? frame.selectedId : ownSelection;
  const setSelectedId = frame ? frame.onSelect : setOwnSelection;
  const selected = own.find((s) => s.session_id === selectedId) ?? own[0] ?? null;
  // The sessions live in the screen's worker; the page keeps their highest lap numbers and the
  // worker's latest answer for the screen's choices.
  const [client, setClient] = useState<TrainingClient | null>(null);
  const [loaded, setLoaded] = useState<LapMarks | null>(null);
  const [answer, setAnswer] = useState<{ view: TrainingView; selectedId: string | null; activeId: string | null } | null>(null);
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
    const work = trainingClient();
    setClient(work);
    setLoaded(null);
    setAnswer(null);
    setLoadFailed(false);
    (async () => {
      const { baseAddress, token, profileId } = connection_state();
      const outcome = await work.request<LoadOutcome>({
        kind: 'load', access: { baseAddress, token, profileId }, paths: scopeIds.map((id) => api_path(['api', 'runs', id])),
      });
      if ('failed' in outcome) {
        reportLoadFailure(outcome.failed);
        throw new Error('failed');
      }
      if (!controller.signal.aborted) setLoaded(outcome.marks);
    })().catch(() => { if (!controller.signal.aborted) setLoadFailed(true); });
    return () => {
      controller.abort();
      work.close();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scopeKey, attempt]);

  const excluded = excludedKeys();
  const excludedKey = [...excluded].join('\n');
  const tasks = list?.tasks ?? [];
  const hasTask = tasks.some((x) => typeof x?.id === 'string' && x.id !== '' && !!x.reference);
  const taskSaved = frame?.onTaskSaved;
  useEffect(() => { if (hasTask) taskSaved?.(); }, [hasTask]); // eslint-disable-line react-hooks/exhaustive-deps
  const active = tasks.find((x) => !x.completedAt) ?? null;
  const selectedKey = selected?.session_id ?? null;
  useEffect(() => {
    if (!client || !loaded) return;
    let current = true;
    const inputs = { selectedId: selectedKey, excluded: [...excluded], referenceKey, sectionIndex, active };
    client.request<TrainingView>({ kind: 'view', inputs })
      .then((view) => { if (current) setAnswer({ view, selectedId: selectedKey, activeId: active?.id ?? null }); },
        () => { if (current) setLoadFailed(true); });
    return () => { current = false; };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client, loaded, selectedKey, excludedKey, referenceKey, sectionIndex, active]);
  // An answer for another session is not shown while the new one is computed.
  const view = answer && answer.selectedId === selectedKey ? answer.view : null;
  const candidates = view?.candidates ?? [];
  const reference = view?.reference ?? null;
  const history = view?.history ?? null;
  const listed = history?.listed ?? [];
  const chosen = view?.chosen ?? null;
  const section: Section | null = view?.section ?? null;
  const rowsFor = (p: Practice) => view?.rowsByPractice[p] ?? [];
  const recurring = view?.recurring ?? 'repeat';
  const offered = practiceIds.filter((p) => reference && view!.measurable.includes(p) && coaching_plan(rowsFor(p), p).practice === p);
  const chosenPractice: Practice = practice && offered.includes(practice) ? practice : offered.includes(recurring) ? recurring : 'repeat';
  const rows = rowsFor(chosenPractice);
  const evaluation = active && answer?.activeId === active.id ? view?.evaluation ?? null : null;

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
    if (!view || !reference || !section || !selected || !list || !canStartTask(tasks, rows, true, true)) return;
    const plan = coaching_plan(rows, view.measurable.includes(chosenPractice) ? chosenPractice : 'repeat');
    const times = rows.map((r) => r.time).sort((a, b) => a - b);
    const exits = rows.map((r) => r.exitSpeed).sort((a, b) => a - b);
    const mid = (v: number[]) => (v.length % 2 ? v[v.length >> 1] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2);
    const watermark = Object.fromEntries(loaded ?? []);
    const task: TrainingTask = {
      version: 1, id: crypto.randomUUID(), createdAt: new Date().toISOString(), reference,
      turn: section, practice: plan.practice, coaching: plan,
      baseline: { sessionId: selected.session_id, startedAt: selected.started_at ?? null, time: mid(times), exitSpeed: mid(exits), count: rows.length },
      watermark,
    };
    void save([...tasks, task]);
  };
  const finish = async (task: TrainingTask, assess: boolean) => {
    let result: ReturnType<typeof task_evaluation>;
    try {
      result = assess && loaded && client ? await client.request({ kind: 'evaluate', task, excluded: [...excluded] })
        : task_evaluation(task, [], excluded);
    } catch {
      setLoadFailed(true);
      return;
    }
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
    for (const [id, lap] of loaded ?? []) watermark[id] = lap;
    void save([...tasks, { ...rest, id: crypto.randomUUID(), createdAt: new Date().toISOString(), watermark }]);
  };

  let notice: string | null = null;
  if (frame?.error && !own.length) notice = frame.error;
  else if (frame?.loading && !own.length) notice = 'Загрузка…';
  else if (!own.length) notice = 'Пока нет своих заездов для тренировки';
  else if (!selected) notice = 'Выберите сессию';
  else if (!selected.track_name || selected.car_id == null) notice = 'Трасса или машина сессии не определены';
  else if (loadFailed) notice = 'Не удалось загрузить данные';
  else if (!loaded || !view) notice = 'Загрузка…';
  const stats = view?.stats ?? null;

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
        <div className="training-notice">
          <p className="muted">{t(notice)}{loadFailed && <button type="button" onClick={() => setAttempt((n) => n + 1)}>{t('Повторить')}</button>}</p>
          {!own.length && frame && !frame.loading && (
            <div className="row-actions">
              <button type="button" onClick={frame.onOpenSessions}>{t('Сессии')}</button>
              <button type="button" onClick={frame.onOpenCatalog}>{t('Заезды других игроков')}</button>
            </div>
          )}
        </div>
      ) : (
        <>
          <fieldset>
            <legend>{t('Эталонный круг')}</legend>
            {candidates.map((c) => {
              const key = c.key;
              const origin = c.sessionId === selected!.session_id ? 'эта сессия' : 'свой архив';
              return (
                <label key={key} className="settings-row">
                  <input type="radio" name="training-reference" checked={view!.referenceKey === key} onChange={() => setReferenceKey(key)} />
                  <span>{formatLapTime(c.lapTime)} · {t(origin)} · {(c.gap >= 0 ? '−' : '+') + Math.abs(c.gap).toFixed(1)}%</span>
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
                  <button type="button" disabled={saving} onClick={() => void finish(active, true)}>{t('Завершить задание')}</button>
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
                {listed.slice(0, 6).map((x, i) => (
                  <li key={x.index}>
                    <button type="button" aria-pressed={history!.chosenAt === i} onClick={() => setSectionIndex(x.index)}>
                      {x.label}: +{x.medianLoss.toFixed(3)} s ({x.compared})
                    </button>
                  </li>
                ))}
              </ul>
              {chosen?.finding ? (
                <p>{chosen.label}: +{chosen.finding.loss.toFixed(3)} s · {chosen.finding.repeats} / {chosen.finding.compared}</p>
              ) : <p className="muted">{t('Пока нет устойчивого вывода')}</p>}
              {stats && <p>{t('Типичный темп')}: {formatLapTime(stats.median)} · {t('Лучший круг')}: {formatLapTime(stats.best)}</p>}
            </div>
          )}
          {mode === 'progress' && history && (
            <TrendChart title={t('Прогресс')} format={(v) => v.toFixed(3)}
              series={[{ name: 'loss', colour: 'var(--theme-accent, #35E3B4)', points: history.progress }]} />
          )}
          {view?.hasCurrent && mode !== 'progress' && rows.length > 0 && (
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
