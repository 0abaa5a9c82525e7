// The training screen: one exercise from the driver's own laps. A session and a reference lap
// are chosen, the section where time is lost repeatedly is proposed with a practice, the task
// is saved with the service, and the next comparable laps are judged against the state before.
import { useCallback, useEffect, useMemo, useState } from 'react';
import { composed, text_translate, useText, type TextSource } from '../i18n';
import { day_text } from '../i18n/dates';
import { useConfirm } from '../panels/ConfirmDialog';
import { api_path, connection_state } from '../shell/connection';
import { favouritesFirst, formatLapTime, isOwnLiveSession, lapTrace, sameTrackAndCar, type Run } from '../analysis/lapRules';
import { pointAtProgress } from '../analysis/lapModel';
import { UnitSystem, unit_convert, unit_format, unit_label, type UnitSystemId } from '../prefs/units';
import { exclusionsStore } from '../sessions/sessionList';
import { TrendChart } from '../sessions/TrendChart';
import {
  canStartTask, coaching_plan, load_tasks, start_blocked_reason, practiceIds, save_tasks, statusTexts, task_evaluation, taskErrorTexts, TaskStoreError,
  verdictTitles, type Practice, type Section, type TaskList, type TrainingTask,
} from './training';
import { reportLoadFailure, trainingClient, type TrainingClient } from './trainingClient';
import type { CandidateOrigin, LapLoss, LapMarks, LoadOutcome, PaceFigures, SectionView, TrainingView } from './trainingView';
import type { TrainingFrame } from '../frame/lapActions';
import './training.css';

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
  const [archiveId, setArchiveId] = useState<string | null>(null);
  // The completed task whose archive check is open; none: the active task's.
  const [checkedId, setCheckedId] = useState<string | null>(null);
  const [progressPace, setProgressPace] = useState(false);
  const [units, setUnits] = useState<UnitSystemId>(UnitSystem.read());
  useEffect(() => UnitSystem.subscribe(setUnits), []);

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
  const checked = tasks.find((x) => x.completedAt && x.id === checkedId) ?? null;
  const archiveTask = checked ?? active;
  const checkTask = (id: string | null) => {
    setCheckedId(id);
    setArchiveId(null);
  };
  const selectedKey = selected?.session_id ?? null;
  useEffect(() => {
    if (!client || !loaded) return;
    let current = true;
    const inputs = { selectedId: selectedKey, excluded: [...excluded], referenceKey, sectionIndex, active, archiveTask, archiveId };
    client.request<TrainingView>({ kind: 'view', inputs })
      .then((view) => { if (current) setAnswer({ view, selectedId: selectedKey, activeId: active?.id ?? null }); },
        () => { if (current) setLoadFailed(true); });
    return () => { current = false; };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [client, loaded, selectedKey, excludedKey, referenceKey, sectionIndex, active, archiveTask, archiveId]);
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
  // The archive check shown is the one asked for the task it is shown with.
  const archiveCheck = (task: TrainingTask) => ({
    sessions: archiveTask?.id === task.id ? view?.archiveSessions ?? [] : [],
    chosen: archiveTask?.id === task.id ? archiveId : null,
    evaluation: archiveTask?.id === task.id ? view?.archiveEvaluation ?? null : null,
    onChoose: setArchiveId,
  });
  const lapLosses = view?.lapLosses ?? [];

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
  const canStart = canStartTask(list?.tasks ?? null, rows, !!reference, !!selected);
  // Why "Start training" cannot be pressed, when the screen can say it.
  const startBlocked = start_blocked_reason(list?.tasks ?? null, rows.length, !!reference);
  const onAnalyze = frame?.onAnalyze;
  const openComparison = (lapNumber: number | null) => {
    if (!onAnalyze || !selected || !reference || !section || lapNumber === null) return;
    const trace = lapTrace(reference.lap);
    const focus = trace ? pointAtProgress(trace, section.progress) : null;
    const lap = rows.find((r) => r.lap.lap_number === lapNumber)?.lap ?? { lap_number: lapNumber };
    onAnalyze({ run: selected, lap, reference, focus: focus ? { x: focus.x, z: focus.z } : null });
  };

  return (
    <section className="screen training" data-onboarding-target="training" data-section-help-target="training">
      <div className="training-head">
        <div className="row-actions" role="tablist">
          {([['task', 'Задание'], ['sections', 'Разбор участков'], ['progress', 'Прогресс']] as const).map(([id, label]) => (
            <button key={id} type="button" role="tab" aria-selected={mode === id} onClick={() => setMode(id)}>{t(label)}</button>
          ))}
        </div>
        {own.length > 0 && (
          <label className="training-session">{t('Сессия')}
            <select value={selected?.session_id ?? ''} onChange={(e) => { setSelectedId(e.target.value); setSectionIndex(null); setReferenceKey(null); }}>
              {own.map((s) => <option key={s.session_id} value={s.session_id}>{s.display_name || s.track_name || s.session_id}</option>)}
            </select>
          </label>
        )}
      </div>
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
          <fieldset className="training-reference">
            <legend>{t('Эталонный круг')}</legend>
            {candidates.map((c) => (
              <label key={c.key} className="settings-row">
                <input type="radio" name="training-reference" checked={view!.referenceKey === c.key} onChange={() => setReferenceKey(c.key)} />
                <span>{formatLapTime(c.lapTime)} · {t(originTexts[c.origin])} · {t(composed(c.gap >= 0 ? 'быстрее на {{value0}}%' : 'медленнее на {{value0}}%', Math.abs(c.gap).toFixed(1)))}</span>
              </label>
            ))}
            {!candidates.length && <p className="muted">{t('Нет чистых кругов для эталона')}</p>}
          </fieldset>
          {mode === 'task' && (
            <div className="training-task">
              {active ? (
                <ActiveTask task={active} evaluation={evaluation} saving={saving} units={units}
                  archive={checked ? null : archiveCheck(active)} onArchive={() => checkTask(null)}
                  onFinish={() => void finish(active, true)} onClose={() => void finish(active, false)} />
              ) : (
                <div className="training-start">
                  {section && <p>{t('Участок')}: {section.label}</p>}
                  <label className="settings-row">{t('Навык')}
                    <select value={chosenPractice} onChange={(e) => setPractice(e.target.value as Practice)}>
                      {(offered.length ? offered : (['repeat'] as Practice[])).map((p) => <option key={p} value={p}>{t(practiceNames[p])}</option>)}
                    </select>
                  </label>
                  <PracticeInstructions practice={chosenPractice} />
                  <button type="button" className="primary" disabled={saving || !canStart} aria-describedby={!canStart && startBlocked ? 'training-start-reason' : undefined} onClick={start}>
                    {t('Начать тренировку')}
                  </button>
                  {!canStart && startBlocked && <p className="muted" id="training-start-reason" data-testid="start-reason">{t(startBlocked)}</p>}
                </div>
              )}
              {tasks.filter((x) => x.completedAt).map((x) => (
                <div key={x.id} className="finished-task" data-testid="finished-task">
                  <div className="finished-task-line">
                    <span>{x.turn.label} · {t(practiceNames[x.practice])} · {day_text(x.completedAt) ?? ''}</span>
                    <button type="button" disabled={saving || !!active || tasks.length >= 20} onClick={() => repeat(x)}>{t('Повторить упражнение с тем же эталоном')}</button>
                    <button type="button" aria-expanded={checked?.id === x.id} onClick={() => checkTask(checked?.id === x.id ? null : x.id)}>
                      {t('Проверка на архивной сессии')}
                    </button>
                    <button type="button" disabled={saving} onClick={() => void remove(x)}>{t('Удалить')}</button>
                  </div>
                  {checked?.id === x.id && <ArchiveCheck {...archiveCheck(x)} />}
                </div>
              ))}
            </div>
          )}
          {mode === 'sections' && (
            <SectionReview listed={listed} chosenAt={history?.chosenAt ?? -1} chosen={chosen} pace={view?.pace ?? null} units={units}
              onSection={setSectionIndex} canCompare={!!onAnalyze && !!reference}
              onCompare={() => openComparison(chosen?.finding?.exampleLap ?? rows[0]?.lap.lap_number ?? null)} />
          )}
          {mode === 'progress' && history && (
            <ProgressView history={history} byPace={progressPace} onPace={setProgressPace} lapLosses={lapLosses} section={section} />
          )}
          {view?.hasCurrent && mode === 'task' && <LapLossChart lapLosses={lapLosses} section={section} />}
        </>
      )}
    </section>
  );
}

const originTexts: Record<CandidateOrigin, string> = {
  session: 'эта сессия', import: 'импортированный эталон', replay: 'запись повтора', archive: 'свой архив',
};

// What a practice is for and how to go about it: an instruction and its steps.
const practiceGuides: Record<Practice, { instruction: string; steps: string[] }> = {
  coast: {
    instruction: 'Между тормозом и газом машина катится без педалей дольше, чем на эталоне, и теряет скорость. Сократите эту паузу, не меняя траекторию.',
    steps: [
      'Выберите ориентир, у которого начинаете отпускать тормоз.',
      'Отпускайте тормоз плавно, до самого поворота руля к апексу.',
      'Сразу после тормоза добавьте немного газа, чтобы обе педали не были отпущены.',
      'Сравнивайте накат с эталоном: цель — разница не больше целевой.',
    ],
  },
  'early-brake': {
    instruction: 'Торможение начинается раньше, чем на эталоне, и время теряется ещё до поворота. Тормозите у одного и того же ориентира на каждом круге.',
    steps: [
      'Найдите ориентир на подходе к участку: щит, разметку или начало поребрика.',
      'Начинайте торможение у ориентира сразу сильным нажатием, без лёгких касаний перед ним.',
      'Если машина не успевает замедлиться, переносите ориентир понемногу, а не каждый круг по-разному.',
      'Сравнивайте начало торможения с эталоном: цель — разница не больше целевой.',
    ],
  },
  'late-throttle': {
    instruction: 'Газ открывается позже, чем на эталоне, и выход из поворота медленнее. Раньше поставьте машину на выход и открывайте газ не позже эталона.',
    steps: [
      'Закончите торможение и поворот руля к апексу до точки минимальной скорости.',
      'От апекса открывайте газ плавно, по мере того как выпрямляете руль.',
      'Не задерживайтесь на частичном газе: как только машина смотрит на выход, нажимайте дальше.',
      'Следите за скоростью выхода: она не должна стать ниже, чем до задания.',
    ],
  },
  'apex-speed': {
    instruction: 'Минимальная скорость в повороте ниже, чем на эталоне. Пронесите через середину поворота больше скорости, сохраняя контроль на выходе.',
    steps: [
      'Отпускайте тормоз на входе чуть раньше и плавнее.',
      'Используйте ширину трассы, чтобы поворот был плавнее.',
      'В самой медленной точке не опускайтесь ниже скорости эталона.',
      'Если машину выносит с траектории, верните прежнюю скорость и прибавляйте понемногу.',
    ],
  },
  repeat: {
    instruction: 'Время на участке заметно меняется от круга к кругу. Проходите его одинаково, чтобы разброс времени стал меньше.',
    steps: [
      'Выберите свои ориентиры: начало торможения, апекс и открытие газа.',
      'На каждом круге проходите их одинаково, не пробуя новое.',
      'Не гонитесь за одним быстрым кругом: важнее одинаковое время участка.',
      'Сравнивайте разброс времени с целью после каждой серии кругов.',
    ],
  },
};

function PracticeInstructions({ practice }: { practice: Practice }) {
  const { t } = useText();
  const guide = practiceGuides[practice];
  return (
    <div className="practice-guide" data-testid="practice-guide">
      <p>{t(guide.instruction)}</p>
      <h4>{t('Шаги упражнения')}</h4>
      <ol>{guide.steps.map((step) => <li key={step}>{t(step)}</li>)}</ol>
    </div>
  );
}

// Each compared lap's loss in the section against the reference, in seconds.
function LapLossChart({ lapLosses, section }: { lapLosses: LapLoss[]; section: Section | null }) {
  const { t } = useText();
  if (!lapLosses.length) return null;
  return (
    <TrendChart title={t('Потеря на участке по кругам') + (section ? ' · ' + section.label : '')} unit={t('с')} format={(v) => v.toFixed(3)}
      series={[{ name: 'lap', colour: 'var(--theme-orange, #f29a69)', points: lapLosses.map((l, i) => ({
        key: String(l.lap_number), position: i + 1, value: l.loss, label: String(l.shown),
      })) }]} />
  );
}

// A practice's figures: what they measure and in which unit.
function practiceValue(practice: Practice, value: number | null, units: UnitSystemId): string {
  if (value === null || !Number.isFinite(value)) return '--';
  if (practice === 'apex-speed') return unit_format(units, 'speed', value, 1);
  if (practice === 'early-brake' || practice === 'late-throttle') return unit_format(units, 'distance', value, 0);
  return value.toFixed(2) + ' ' + text_translate('с');
}

const signed = (v: number, digits: number) => (v > 0 ? '+' : v < 0 ? '−' : '±') + Math.abs(v).toFixed(digits);
const seconds = (v: number | null, signedValue = false) => (v === null || !Number.isFinite(v) ? '--'
  : (signedValue ? signed(v, 3) : v.toFixed(3)) + ' ' + text_translate('с'));

type Evaluation = ReturnType<typeof task_evaluation>;

function rowInTarget(task: TrainingTask, evaluation: Evaluation, row: Evaluation['rows'][number]): boolean | null {
  const plan = task.coaching;
  if (!plan) return null;
  if (plan.practice === 'repeat') return evaluation.time === null ? null : Math.abs(row.time - evaluation.time) <= plan.target + 1e-9;
  return row.technique === null ? false : Math.abs(row.technique) <= plan.target + 1e-9;
}

interface ArchiveCheckProps {
  sessions: { id: string; name: string; startedAt: string | null }[];
  chosen: string | null;
  evaluation: Evaluation | null;
  onChoose(id: string | null): void;
}

// A task tried on an older own session, as a demonstration rather than the task's result.
function ArchiveCheck({ sessions, chosen, evaluation, onChoose }: ArchiveCheckProps) {
  const { t } = useText();
  return (
    <div className="archive-check" data-testid="archive-check">
      <label className="settings-row">{t('Проверка на архивной сессии')}
        <select value={chosen ?? ''} disabled={!sessions.length} onChange={(e) => onChoose(e.target.value || null)}>
          <option value="">{t(sessions.length ? 'Выберите сессию' : 'Нет подходящих архивных сессий')}</option>
          {sessions.map((a) => <option key={a.id} value={a.id}>{a.name}{a.startedAt ? ' · ' + (day_text(a.startedAt) ?? '') : ''}</option>)}
        </select>
      </label>
      {evaluation && (
        <p role="status" data-testid="archive-result">
          {t(statusTexts[evaluation.status])} · {seconds(evaluation.change, true)} · {t('Демонстрация на архивной сессии, не результат задания.')}
        </p>
      )}
    </div>
  );
}

function ActiveTask({ task, evaluation, saving, units, archive, onArchive, onFinish, onClose }: {
  task: TrainingTask; evaluation: Evaluation | null; saving: boolean; units: UnitSystemId;
  // The archive check when it is this task's, else none (a completed task's check is open).
  archive: ArchiveCheckProps | null; onArchive(): void; onFinish(): void; onClose(): void;
}) {
  const { t } = useText();
  const plan = task.coaching;
  const count = evaluation?.rows.length ?? 0;
  const measured = evaluation?.coaching && evaluation.coaching.total > 0 ? evaluation.coaching : null;
  return (
    <div className="active-task" data-testid="active-task">
      <h3>{task.turn.label} · {t(practiceNames[task.practice])}</h3>
      <p>{t('Эталон')}: {formatLapTime(task.reference.lap.lap_time_s)}</p>
      <PracticeInstructions practice={task.practice} />
      {plan && (
        <dl className="training-figures" data-testid="task-plan">
          <div><dt>{t('До')}</dt><dd>{practiceValue(plan.practice, plan.before, units)}</dd></div>
          <div><dt>{t('Цель')}</dt><dd>≤ {practiceValue(plan.practice, plan.target, units)}</dd></div>
          <div><dt>{t('Сейчас')}</dt><dd data-testid="task-now">{practiceValue(plan.practice, measured?.value ?? null, units)}
            {measured ? ` · ${measured.hits} / ${measured.total}` : ''}</dd></div>
        </dl>
      )}
      <p>{t('Круги до первого результата')}: {Math.min(3, count)} / 3</p>
      {evaluation && <p role="status">{t(statusTexts[evaluation.status])}</p>}
      {evaluation?.coaching && <p>{t(verdictTitles[evaluation.coaching.verdict])}</p>}
      {evaluation && evaluation.time !== null && (
        <dl className="training-figures" data-testid="task-result">
          <div><dt>{t('Время участка до')}</dt><dd>{seconds(task.baseline.time)}</dd></div>
          <div><dt>{t('Время участка после')}</dt><dd>{seconds(evaluation.time)}</dd></div>
          <div><dt>{t('Изменение времени')}</dt><dd>{seconds(evaluation.change, true)}</dd></div>
          <div><dt>{t('Изменение скорости выхода')}</dt><dd>{evaluation.exitChange === null ? '--'
            : signed(unit_convert(units, 'speed', evaluation.exitChange), 1) + ' ' + unit_label(units, 'speed')}</dd></div>
        </dl>
      )}
      {evaluation && evaluation.rows.length > 0 && (
        <table className="lap-table">
          <thead><tr><th>{t('Круг')}</th><th>{t('Время участка')}</th><th>{t('Δ к базе')}</th>{plan && <th>{t('В цели')}</th>}</tr></thead>
          <tbody>
            {evaluation.rows.map((r) => {
              const hit = rowInTarget(task, evaluation, r);
              return (
                <tr key={r.sessionId + r.lap.lap_number}>
                  <td>{r.lap.session_lap_number ?? r.lap.lap_number}</td><td>{r.time.toFixed(3)}</td>
                  <td>{signed(r.time - task.baseline.time, 3)}</td>
                  {plan && <td>{hit === null ? '--' : t(hit ? 'да' : 'нет')}</td>}
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <div className="row-actions">
        <button type="button" disabled={saving} onClick={onFinish}>{t('Завершить задание')}</button>
        <button type="button" disabled={saving} onClick={onClose}>{t('Закрыть без оценки')}</button>
        {!archive && <button type="button" onClick={onArchive}>{t('Проверка на архивной сессии')}</button>}
      </div>
      {archive && <ArchiveCheck {...archive} />}
    </div>
  );
}

// A signed distance as "earlier" or "later" (negative = earlier).
function pointShift(value: number | null, units: UnitSystemId): TextSource {
  if (value === null || Math.abs(value) < 0.5) return value === null ? '--' : unit_format(units, 'distance', 0, 0);
  return composed(value < 0 ? 'на {{value0}} раньше' : 'на {{value0}} позже', unit_format(units, 'distance', Math.abs(value), 0));
}

function SectionReview({ listed, chosenAt, chosen, pace, units, onSection, canCompare, onCompare }: {
  listed: SectionView[]; chosenAt: number; chosen: SectionView | null; pace: PaceFigures | null; units: UnitSystemId;
  onSection(index: number): void; canCompare: boolean; onCompare(): void;
}) {
  const { t } = useText();
  const suggestions = [...listed].filter((x) => x.finding && x !== chosen && x.index !== chosen?.index)
    .sort((a, b) => (b.finding!.loss * b.finding!.repeats) / b.finding!.compared - (a.finding!.loss * a.finding!.repeats) / a.finding!.compared)
    .slice(0, 3);
  const o = chosen?.observations ?? null;
  return (
    <div className="training-sections">
      <section className="technique-card" data-testid="technique-card">
        <h3>{chosen ? chosen.label : t('Участок')}</h3>
        {chosen?.finding ? (
          <p>{t('Повторяющаяся потеря')}: {seconds(chosen.finding.loss, true)} · {chosen.finding.repeats} / {chosen.finding.compared}</p>
        ) : <p className="muted">{t('Пока нет устойчивого вывода')}. {t('Нужно не меньше трёх сопоставимых кругов и эталон.')}</p>}
        {o && (
          <dl className="training-figures" data-testid="observations">
            <div><dt>{t('Начало торможения (10 %)')}</dt><dd>{t(pointShift(o.brake, units))}</dd></div>
            <div><dt>{t('Открытие газа (20 %)')}</dt><dd>{t(pointShift(o.throttle, units))}</dd></div>
            <div><dt>{t('Накат')}</dt><dd>{seconds(o.coast, true)}</dd></div>
            <div><dt>{t('Скорость выхода')}</dt><dd>{o.exitSpeed === null ? '--' : signed(unit_convert(units, 'speed', o.exitSpeed), 1) + ' ' + unit_label(units, 'speed')}</dd></div>
            <div><dt>{t('Кругов сравнено')}</dt><dd>{o.count}</dd></div>
          </dl>
        )}
        <button type="button" disabled={!canCompare || !chosen} onClick={onCompare}>{t('Сравнить с эталоном')}</button>
      </section>
      {suggestions.length > 0 && (
        <section className="training-suggestions">
          <h3>{t('Ещё предложения')}</h3>
          <ul>
            {suggestions.map((x) => (
              <li key={x.index}><button type="button" onClick={() => onSection(x.index)}>
                {x.label}: {seconds(x.finding!.loss, true)} · {x.finding!.repeats} / {x.finding!.compared}
              </button></li>
            ))}
          </ul>
        </section>
      )}
      {pace && (
        <dl className="training-figures" data-testid="pace-figures">
          <div><dt>{t('Кругов для темпа')}</dt><dd>{pace.counted}</dd></div>
          <div><dt>{t('Кругов для анализа')}</dt><dd>{pace.analysed}</dd></div>
          <div><dt>{t('Типичный темп')}</dt><dd>{formatLapTime(pace.typical)}</dd></div>
          <div><dt>{t('Лучший круг')}</dt><dd>{formatLapTime(pace.best)}</dd></div>
          <div><dt>{t('Разброс')}</dt><dd>{seconds(pace.spread)}</dd></div>
          <div><dt>{t('Темп к эталону')}</dt><dd>{seconds(pace.toReference, true)}</dd></div>
          <div><dt>{t('Кругов в пределах ±0,3 с')}</dt><dd>{pace.withinMedian}</dd></div>
        </dl>
      )}
      <h3>{t('Участки с наибольшей потерей')}</h3>
      <ul className="section-list">
        {listed.slice(0, 6).map((x, i) => (
          <li key={x.index}>
            <button type="button" aria-pressed={chosenAt === i} onClick={() => onSection(x.index)}>
              {x.label}: {seconds(x.medianLoss, true)} ({x.compared})
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

function ProgressView({ history, byPace, onPace, lapLosses, section }: {
  history: NonNullable<TrainingView['history']>; byPace: boolean; onPace(v: boolean): void; lapLosses: LapLoss[]; section: Section | null;
}) {
  const { t } = useText();
  const recent = history.sessions.slice(-5);
  const value = (s: (typeof recent)[number]) => (byPace ? s.pace : s.loss);
  // The last four sessions, newest first, each against the one before it.
  const listedRecent = recent.map((s, i) => {
    const v = value(s);
    const p = i > 0 ? value(recent[i - 1]) : null;
    return { s, v, change: v !== null && p !== null ? v - p : null };
  }).slice(-4).reverse();
  return (
    <div className="training-progress">
      <div className="row-actions" role="group" aria-label={t('Прогресс')}>
        <button type="button" aria-pressed={!byPace} onClick={() => onPace(false)}>{t('Потеря на участке')}</button>
        <button type="button" aria-pressed={byPace} onClick={() => onPace(true)}>{t('Темп')}</button>
      </div>
      <TrendChart title={byPace ? t('Темп по сессиям') : t('Потеря на участке по сессиям') + (section ? ' · ' + section.label : '')} unit={t('с')}
        format={(v) => v.toFixed(3)}
        series={[{ name: byPace ? 'pace' : 'loss', colour: 'var(--theme-accent, #35E3B4)', points: byPace ? history.pace : history.progress }]} />
      <h3>{t('Последние сессии')}</h3>
      <table className="lap-table" data-testid="recent-sessions">
        <thead><tr><th>{t('Сессия')}</th><th>{t(byPace ? 'Темп' : 'Потеря на участке')}</th><th>{t('К предыдущей')}</th></tr></thead>
        <tbody>
          {listedRecent.map(({ s, v, change }) => (
            <tr key={s.sessionId}>
              <td>{day_text(s.startedAt) ?? s.sessionId}</td>
              <td>{byPace ? formatLapTime(v) : seconds(v, true)}</td>
              <td>{seconds(change, true)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <LapLossChart lapLosses={lapLosses} section={section} />
    </div>
  );
}
