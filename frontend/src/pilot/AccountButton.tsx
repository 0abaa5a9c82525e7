// The top bar's account button and the two banners above the dashboard (goal strip, session
// results), which all lead to the account dialog.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { Trophy, User } from 'lucide-react';
import { useText } from '../i18n';
import { formatLapTime } from '../analysis/lapRules';
import { useCommunityAccount } from '../shell/community';
import { active_profile, local_profiles_cache, local_profiles_subscribe } from '../shell/profiles';
import { account_avatar, account_display_name, account_tooltip, goal_amount } from './pilotRules';
import { goal_name, progression_text as p } from './progressionTexts';
import { LevelEmblem } from './PilotProfile';

const obj = (v: unknown): Record<string, any> => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, any>) : {});

function Avatar({ avatar }: { avatar: ReturnType<typeof account_avatar> }) {
  const [broken, setBroken] = useState(false);
  useEffect(() => setBroken(false), [avatar && 'image' in avatar ? avatar.image : null]);
  if (avatar && 'image' in avatar && !broken) {
    return <img className="account-avatar" src={avatar.image} alt="" width={24} height={24} referrerPolicy="no-referrer" onError={() => setBroken(true)} />;
  }
  if (avatar && 'letter' in avatar) return <span className="account-avatar letter" aria-hidden>{avatar.letter}</span>;
  return <span className="account-avatar" aria-hidden><User size={16} /></span>;
}

export function AccountButton({ frame, onOpen }: { frame: string; onOpen(tab: 'progress' | 'account'): void }) {
  const { t } = useText();
  const { account, checking, error } = useCommunityAccount();
  useSyncExternalStore(local_profiles_subscribe, local_profiles_cache);
  const profile = active_profile();
  const name = account_display_name(account, profile);
  const avatar = account_avatar(account, name);
  const tooltip = account_tooltip(checking, error, name, !!account)
    .map((part, i) => (i === 0 ? t(part) : String(part))).join(' ');
  return (
    <button type="button" className="account-button" title={tooltip} aria-label={tooltip}
      data-onboarding-target="profile" data-section-help-target="profile" onClick={() => onOpen(profile || account ? 'progress' : 'account')}>
      <span className={'account-frame frame-' + frame}><Avatar avatar={avatar} /></span>
      <span className="account-name">{name ?? t('Гость')}</span>
    </button>
  );
}

// Above the dashboard: the level and the goal, then the latest finished session's result.
export function DashboardBanners({ view, onOpen }: { view: Record<string, any> | null; onOpen(): void }) {
  useText();
  if (!view) return null;
  const profile = view.profile && typeof view.profile === 'object' ? obj(view.profile) : null;
  const goal = view.active_goal && typeof view.active_goal === 'object' ? obj(view.active_goal) : null;
  const latest = obj(view.latest);
  const recap = latest.recap && typeof latest.recap === 'object' ? obj(latest.recap) : null;
  return (
    <div className="dashboard-banners">
      {profile && (
        <button type="button" className="goal-strip" data-section-help-target="goal-strip" onClick={onOpen} aria-label={p('goalStrip')}>
          <LevelEmblem level={profile.level} />
          {goal ? (
            <>
              <span className="goal-strip-name">{goal_name(String(goal.kind ?? ''))}</span>
              {goal.status === 'completed'
                ? <span className="goal-done">✓ {p('completed')} +{Number(goal.xp) || 0} XP</span>
                : <span className="goal-strip-progress">{goal_amount(goal.progress, goal.unit)} / {goal_amount(goal.target, goal.unit)}</span>}
            </>
          ) : <span className="goal-strip-name">{p('noGoal')}</span>}
        </button>
      )}
      {latest.finished === true && recap && (
        <button type="button" className="results-banner" data-section-help-target="results-banner" onClick={onOpen} aria-label={p('resultsBanner')}>
          <Trophy size={16} aria-hidden />
          <span>{String(latest.track_name ?? '')}</span>
          <span>{formatLapTime(latest.best_lap_s)}</span>
          <span>+{Number(recap.xp) || 0} XP</span>
        </button>
      )}
    </div>
  );
}
