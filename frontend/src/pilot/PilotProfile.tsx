// The pilot profile in the account dialog: level and XP with the sync state, XP by source, the
// showcase (frame, title, pinned achievements), the counts, the goal card, the latest session's
// recap, the records, the achievements and the progress on the current track.
import { useMemo, useRef, useState } from 'react';
import { dotJoined, formatLapTime } from '../analysis/lapRules';
import { TrackPreview } from '../sessions/TrackPreview';
import { useText } from '../i18n';
import { start_time_text } from '../i18n/dates';
import {
  achievement_texts, goal_description, goal_name, progression_frame, progression_text as p, progression_title,
} from './progressionTexts';
import {
  goal_amount, goal_start_disabled, latest_combination_sessions, level_progress, level_tier, pin_allowed, presentation_of,
  presentation_toggle_pin, recap_achievements, record_times, sector_delta_text, track_progress,
} from './pilotRules';
import type { SyncState } from './progressSync';

const obj = (v: unknown): Record<string, any> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, any>) : {});
const list = (v: unknown): Record<string, any>[] => (Array.isArray(v) ? v.map(obj) : []);
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const xpSources = ['distance', 'laps', 'goals', 'achievements'] as const;

export interface PilotProfileProps {
  view: Record<string, any> | null;
  loading: boolean;
  syncState: SyncState;
  goalFailed: boolean;
  presentationFailed: boolean;
  onStartGoal(kind: string): void;
  onPresentation(presentation: { title: string; frame: string; pinned: string[] }): void;
  onOpenSession(id: string): void;
}

export function LevelEmblem({ level }: { level: unknown }) {
  return <span className={'level-emblem tier-' + level_tier(level)} aria-label={p('level') + ' ' + count(level)}>{count(level)}</span>;
}

export function PilotProfile(props: PilotProfileProps) {
  const { view } = props;
  if (!view || !view.profile) {
    return <p className="pilot-profile-empty" role="status">{props.loading ? p('loading') : p('unavailable')}</p>;
  }
  return <PilotProfileView {...props} view={view} />;
}

function PilotProfileView({ view, syncState, goalFailed, presentationFailed, onStartGoal, onPresentation, onOpenSession }: PilotProfileProps & { view: Record<string, any> }) {
  useText();
  const profile = obj(view.profile);
  const presentation = presentation_of(obj(profile.presentation));
  const bar = level_progress(profile);
  const achievements = list(view.achievements);
  const pinned = presentation.pinned;
  const change = (next: Partial<typeof presentation>) => onPresentation({ ...presentation, ...next });
  const togglePin = (id: string) => {
    const next = presentation_toggle_pin(presentation, id);
    if (next) onPresentation(presentation_of(next));
  };
  return (
    <div className="pilot-profile">
      <section className="pilot-level" aria-label={p('level')}>
        <LevelEmblem level={profile.level} />
        <div className="pilot-level-body">
          <strong className="pilot-title">{progression_title(presentation.title)}</strong>
          <div className="pilot-bar" role="progressbar" aria-valuemin={0} aria-valuemax={bar.max} aria-valuenow={bar.value}>
            <span style={{ width: Math.round(bar.ratio * 100) + '%' }} />
          </div>
          <span className="pilot-xp">{count(profile.xp)} / {count(profile.next_level_xp)} XP</span>
          <span className={'sync-state sync-' + syncState} data-sync-state={syncState}>{p(syncState)}</span>
        </div>
      </section>

      <section aria-label={p('xpBySource')}>
        <h3>{p('xpBySource')}</h3>
        <dl className="pilot-sources">
          {xpSources.map((source) => (
            <div key={source}><dt>{p('xp_' + source)}</dt><dd>{count(obj(profile.xp_sources)[source])} XP</dd></div>
          ))}
        </dl>
      </section>

      <section aria-label={p('showcase')}>
        <h3>{p('showcase')}</h3>
        {presentationFailed && <p className="pilot-error" role="alert">{p('unavailable')}</p>}
        <label>{p('frame')}{' '}
          <select value={presentation.frame} onChange={(e) => change({ frame: e.target.value })}>
            {list(profile.frame_options).map((f) => (
              <option key={String(f.id)} value={String(f.id)} disabled={f.unlocked === false}>
                {progression_frame(String(f.id))}{f.unlocked === false ? ' · ' + p('needsLevel', count(f.level)) : ''}
              </option>
            ))}
          </select>
        </label>
        <label>{p('title')}{' '}
          <select value={presentation.title} onChange={(e) => change({ title: e.target.value })}>
            {list(profile.title_options).map((o) => (
              <option key={String(o.id)} value={String(o.id)} disabled={o.unlocked === false}>
                {progression_title(String(o.id))}
                {o.unlocked === false && typeof o.achievement === 'string' ? ' · ' + achievement_texts(o.achievement, achievementTarget(achievements, o.achievement)).name : ''}
              </option>
            ))}
          </select>
        </label>
        <h4>{p('pinned')}</h4>
        <ul className="pilot-pinned">
          {pinned.length === 0 && <li>{p('none')}</li>}
          {pinned.map((id) => (
            <li key={id}>{achievement_texts(id, achievementTarget(achievements, id)).name}{' '}
              <button type="button" onClick={() => togglePin(id)}>{p('unpin')}</button></li>
          ))}
        </ul>
      </section>

      <dl className="pilot-counts">
        <div><dt>{p('laps')}</dt><dd>{count(view.lap_count)}</dd></div>
        <div><dt>{p('sessions')}</dt><dd>{count(view.session_count)}</dd></div>
        <div><dt>{p('tracks')}</dt><dd>{count(view.track_count)}</dd></div>
      </dl>

      <GoalCard view={view} failed={goalFailed} onStartGoal={onStartGoal} />
      <LatestSession latest={obj(view.latest)} onOpenSession={onOpenSession} />
      <Records records={list(view.records)} onOpenSession={onOpenSession} />
      <Achievements achievements={achievements} pinned={pinned} records={list(view.records)}
        onTogglePin={togglePin} onOpenSession={onOpenSession} />
      <TrackProgressCard sessions={latest_combination_sessions(view)} />
    </div>
  );
}

function achievementTarget(achievements: Record<string, any>[], id: string): unknown {
  return achievements.find((a) => a.id === id)?.target;
}

function GoalCard({ view, failed, onStartGoal }: { view: Record<string, any>; failed: boolean; onStartGoal(kind: string): void }) {
  const options = list(view.goal_options);
  const active = view.active_goal && typeof view.active_goal === 'object' ? obj(view.active_goal) : null;
  const [choice, setChoice] = useState('steady_precision');
  const picker = useRef<HTMLSelectElement>(null);
  const recommended = obj(view.recommended_goal);
  const latest = obj(view.latest);
  const option = options.find((o) => o.kind === choice);
  const completed = active?.status === 'completed';
  const useRecommendation = () => {
    if (typeof recommended.kind !== 'string') return;
    setChoice(recommended.kind);
    picker.current?.scrollIntoView?.({ block: 'center' });
    picker.current?.focus();
  };
  return (
    <section className="pilot-goal" aria-label={p('goal')}>
      <h3>{p('goal')}</h3>
      {failed && <p className="pilot-error" role="alert">{p('unavailable')}</p>}
      {typeof recommended.kind === 'string' && (
        <div className="pilot-recommendation">
          <strong>{p('recommendation')}: {goal_name(recommended.kind)}</strong>
          <p>{p(String(recommended.reason ?? 'recommend_goal'))}</p>
          <p className="pilot-basis">
            {latest.session_id
              ? `${p('basis')}: ${dotJoined([latest.track_name, latest.car_name, `${p('laps')} ${count(latest.lap_count)}`, `${p('stableSeries')} ${count(latest.stable_laps)}`])}`
              : p('startingGoal')}
          </p>
          <button type="button" onClick={useRecommendation}>{p('useRecommendation')}</button>
        </div>
      )}
      {active ? (
        <div className="pilot-active-goal" data-goal-kind={String(active.kind ?? '')}>
          <strong>{p('activeGoal')}: {goal_name(String(active.kind ?? ''))}</strong>
          <p>{goal_description(String(active.kind ?? ''), active.target)}</p>
          <div className="pilot-bar" role="progressbar" aria-valuemin={0} aria-valuemax={count(active.target)} aria-valuenow={Math.min(count(active.progress), count(active.target))}>
            <span style={{ width: Math.round((count(active.target) > 0 ? Math.min(1, count(active.progress) / count(active.target)) : 0) * 100) + '%' }} />
          </div>
          <span>{goal_amount(active.progress, active.unit)} / {goal_amount(active.target, active.unit)}</span>{' '}
          {completed ? <span className="goal-done">✓ {p('completed')} +{count(active.xp)} XP</span> : <span>{p('reward')}: {count(active.xp)} XP</span>}
        </div>
      ) : <p>{p('noGoal')}</p>}
      <div className="pilot-goal-picker">
        <select ref={picker} value={choice} onChange={(e) => setChoice(e.target.value)} aria-label={p('goal')}>
          {options.map((o) => (
            <option key={String(o.kind)} value={String(o.kind)}>{goal_name(String(o.kind))} · {count(o.xp)} XP</option>
          ))}
        </select>
        <button type="button" disabled={goal_start_disabled(option, active)} onClick={() => onStartGoal(choice)}>
          {active && !completed ? p('replace') : p('start')}
        </button>
        {option && option.available === false && <p className="pilot-note">{p('needsBaseline')}</p>}
      </div>
      {list(view.completed_goals).length > 0 && (
        <>
          <h4>{p('completedGoals')}</h4>
          <ul>{list(view.completed_goals).map((g, i) => <li key={i}>{goal_name(String(g.kind ?? ''))} +{count(g.xp)} XP</li>)}</ul>
        </>
      )}
    </section>
  );
}

function LatestSession({ latest, onOpenSession }: { latest: Record<string, any>; onOpenSession(id: string): void }) {
  if (!latest.session_id) return null;
  const recap = obj(latest.recap);
  const grouped = recap_achievements(recap.achievements);
  const achievementXp = grouped.reduce((sum, g) => sum + g.xp, 0);
  const deltas = Array.isArray(latest.sector_deltas) ? latest.sector_deltas : [];
  return (
    <section className="pilot-latest" aria-label={p('latest')}>
      <h3>{p('latest')}</h3>
      <p>{dotJoined([latest.track_name, latest.car_name, formatLapTime(latest.best_lap_s)])}</p>
      {latest.recap && (
        <>
          <p>{p('sessionXp')}: +{count(recap.xp)} XP ({xpSources.map((s) => `${p('xp_' + s)} ${count(obj(recap.xp_sources)[s])}`).join(', ')})</p>
          {list(recap.goals).map((g, i) => <p key={i}>✓ {goal_name(String(g.kind ?? ''))} +{count(g.xp)} XP</p>)}
          {grouped.length > 0 && (
            <p>{grouped.map((g) => achievement_texts(g.id, undefined).name + (g.count > 1 ? ' ×' + g.count : '')).join(', ')} · {p('achievementsXp')} +{achievementXp}</p>
          )}
        </>
      )}
      {deltas.length > 0 && <p>{p('sectorDeltas')}: {deltas.map(sector_delta_text).join(' / ')}</p>}
      <button type="button" onClick={() => onOpenSession(String(latest.session_id))}>{p('openSession')}</button>
    </section>
  );
}

function Records({ records, onOpenSession }: { records: Record<string, any>[]; onOpenSession(id: string): void }) {
  const [track, setTrack] = useState('');
  const tracks = useMemo(() => [...new Set(records.map((r) => String(r.track_name ?? '')).filter(Boolean))], [records]);
  const shown = track ? records.filter((r) => r.track_name === track) : records;
  if (records.length === 0) return null;
  return (
    <section className="pilot-records" aria-label={p('records')}>
      <h3>{p('records')}</h3>
      {tracks.length > 1 && (
        <select value={track} onChange={(e) => setTrack(e.target.value)} aria-label={p('records')}>
          <option value="">{p('allTracks')}</option>
          {tracks.map((name) => <option key={name} value={name}>{name}</option>)}
        </select>
      )}
      <ul>
        {shown.map((r, i) => {
          const times = record_times(r);
          return (
            <li key={i}>
              <TrackPreview points={r.track_preview} className="record-preview" width={60} height={36} strokeWidth={6} />
              <span>{dotJoined([r.track_name, r.car_name, r.car_category])}</span>{' '}
              <button type="button" className="link-button record-best" onClick={() => r.session_id && onOpenSession(String(r.session_id))}>{formatLapTime(times.best)}</button>
              {times.improvement !== null && <span className="record-improvement"> {p('improvement')} {sector_delta_text(-times.improvement)}</span>}
              {times.history.length > 0 && (
                <span className="record-history"> {p('history')}:{' '}
                  {times.history.map((h, j) => (
                    <span key={j} className="record-entry">
                      <button type="button" className="link-button" onClick={() => h.session_id && onOpenSession(h.session_id)}>{formatLapTime(h.time)}</button>
                      {h.improvement !== null && <span className="record-gain">{sector_delta_text(-h.improvement)}</span>}
                    </span>
                  ))}
                </span>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function Achievements({ achievements, pinned, records, onTogglePin, onOpenSession }: {
  achievements: Record<string, any>[]; pinned: string[]; records: Record<string, any>[];
  onTogglePin(id: string): void; onOpenSession(id: string): void;
}) {
  const [earnedOnly, setEarnedOnly] = useState(false);
  const known = useMemo(() => new Set(records.flatMap((r) => [r.session_id, ...list(r.history).map((h) => h.session_id)]).filter(Boolean)), [records]);
  const unlocked = achievements.filter((a) => a.unlocked === true);
  const shown = earnedOnly ? unlocked : achievements;
  return (
    <section className="pilot-achievements" aria-label={p('achievements')}>
      <h3>{p('achievements')} {unlocked.length} / {achievements.length}</h3>
      <div className="segmented">
        <button type="button" aria-pressed={!earnedOnly} onClick={() => setEarnedOnly(false)}>{p('allAchievements')}</button>
        <button type="button" aria-pressed={earnedOnly} onClick={() => setEarnedOnly(true)}>{p('earnedOnly')}</button>
      </div>
      {pinned.length >= 3 && <p className="pilot-note">{p('pinLimit')}</p>}
      <ul>
        {shown.map((a) => {
          const id = String(a.id ?? '');
          const texts = achievement_texts(id, a.target);
          const isPinned = pinned.includes(id);
          return (
            <li key={id} className={a.unlocked ? 'earned' : 'locked'}>
              <strong>{texts.name}</strong> <span>{texts.description}</span>
              {a.unlocked === true && (
                <button type="button" disabled={!pin_allowed(pinned, id)} onClick={() => onTogglePin(id)}>{isPinned ? p('unpin') : p('pin')}</button>
              )}
              {a.unlocked === true && typeof a.session_id === 'string' && known.has(a.session_id) && (
                <button type="button" className="link-button" onClick={() => onOpenSession(a.session_id)}>{p('openSession')}</button>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function TrackProgressCard({ sessions }: { sessions: unknown }) {
  const [chosen, setChosen] = useState<string | null>(null);
  const progress = track_progress(sessions, chosen);
  const { current, compared, comparisons, chart } = progress;
  if (!current) return null;
  const enough = (s: Record<string, any> | null) => !!s && count(s.lap_count) >= 2;
  const diff = (a: unknown, b: unknown) => (typeof a === 'number' && typeof b === 'number' ? ' (' + sector_delta_text(a - b) + ')' : '');
  return (
    <section className="pilot-track-progress" aria-label={p('trackProgress')}>
      <h3>{p('trackProgress')}</h3>
      {chart.length > 0 && (
        <svg width={300} height={72} viewBox="0 0 300 72" role="img" aria-label={p('spread')}>
          <polyline fill="none" stroke="var(--theme-accent, #35E3B4)" strokeWidth={2} points={chart.map((c) => `${c.x},${c.y}`).join(' ')} />
          {chart.map((c) => <circle key={c.session_id + c.x} cx={c.x} cy={c.y} r={2.5} fill="var(--theme-accent, #35E3B4)" />)}
        </svg>
      )}
      {comparisons.length > 0 && compared && (
        <>
          <label>{p('compareWith')}{' '}
            <select value={String(compared.session_id ?? '')} onChange={(e) => setChosen(e.target.value)}>
              {comparisons.map((s) => <option key={String(s.session_id)} value={String(s.session_id)}>{start_time_text(s.date) ?? String(s.session_id ?? '')}</option>)}
            </select>
          </label>
          <dl className="pilot-compare">
            {enough(current) && enough(compared) && (
              <>
                <div><dt>{p('bestLap')}</dt><dd>{formatLapTime(current.best_lap_s)}{diff(current.best_lap_s, compared.best_lap_s)}</dd></div>
                <div><dt>{p('spread')}</dt><dd>{typeof current.spread_s === 'number' ? current.spread_s.toFixed(3) : '—'}{diff(current.spread_s, compared.spread_s)}</dd></div>
              </>
            )}
            {Array.isArray(current.sectors) && (
              <div><dt>{p('sectors')}</dt><dd>{current.sectors.map((s: unknown, i: number) => (typeof s === 'number' ? s.toFixed(3) : '—') + diff(s, Array.isArray(compared.sectors) ? compared.sectors[i] : null)).join(' / ')}</dd></div>
            )}
          </dl>
          {(current.tyres_known === false || compared.tyres_known === false) && <p className="pilot-note">{p('tyresUnknown')}</p>}
        </>
      )}
    </section>
  );
}
