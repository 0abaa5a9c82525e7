// The account dialog: the progress tab (the pilot profile), the account tab (sign-in, binding the
// guest's or a claimed profile's data) and, in the desktop application, the players tab with the
// local profile switcher.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type FormEvent } from 'react';
import { X } from 'lucide-react';
import { useText } from '../i18n';
import { is_desktop_shell, open_external_url } from '../shell/bridge';
import { useCommunityAccount } from '../shell/community';
import { diagnostics_report } from '../diagnostics/recorder';
import {
  active_profile, local_profile_activate, local_profiles_cache, local_profiles_load, local_profiles_subscribe,
  profile_is_guest, type LocalProfile,
} from '../shell/profiles';
import { account_error_text, pilot_page_url, profile_switch_error_text } from './pilotRules';
import { PilotProfile, type PilotProfileProps } from './PilotProfile';

export type AccountTab = 'progress' | 'account' | 'players';

export interface AccountDialogProps {
  tab: AccountTab;
  onTab(tab: AccountTab): void;
  onClose(): void;
  // Opened by the guided tour: only the tour closes it.
  pinned?: boolean;
  profile: PilotProfileProps;
  onBeforeSwitch(): void;
}

function useProfiles() {
  return useSyncExternalStore(local_profiles_subscribe, local_profiles_cache);
}

export function AccountDialog({ tab, onTab, onClose, pinned, profile, onBeforeSwitch }: AccountDialogProps) {
  const { t } = useText();
  const community = useCommunityAccount();
  const [busy, setBusy] = useState(false);
  const [claimedId, setClaimedId] = useState<string | null>(null);
  const dialogRef = useRef<HTMLDialogElement>(null);
  const closable = !busy && !pinned;
  const desktop = is_desktop_shell();
  const shown: AccountTab = tab === 'players' && !desktop ? 'account' : tab;

  useEffect(() => {
    const dialog = dialogRef.current;
    if (dialog && typeof dialog.showModal === 'function' && !dialog.open) dialog.showModal();
  }, []);

  const tabs: { id: AccountTab; label: string }[] = [
    { id: 'progress', label: 'Прогресс' },
    { id: 'account', label: community.account ? 'Добавить пользователя' : 'Войти' },
    ...(desktop ? [{ id: 'players' as const, label: 'Игроки' }] : []),
  ];

  return (
    <dialog ref={dialogRef} className="account-dialog" aria-label={t('Аккаунт')}
      onCancel={(e) => { e.preventDefault(); if (closable) onClose(); }}
      onMouseDown={(e) => { if (e.target === dialogRef.current && closable) onClose(); }}>
      <div className="account-dialog-body">
        <header className="account-dialog-head">
          <div role="tablist" aria-label={t('Аккаунт')}>
            {tabs.map(({ id, label }) => (
              <button key={id} type="button" role="tab" aria-selected={shown === id} data-account-tab={id}
                onClick={() => onTab(id)}>{t(label)}</button>
            ))}
          </div>
          <button type="button" className="icon-button" aria-label={t('Закрыть')} title={t('Закрыть')}
            disabled={!closable} onClick={onClose}><X size={16} aria-hidden /></button>
        </header>
        <div role="tabpanel">
          {shown === 'progress' && <ProgressTab profile={profile} />}
          {shown === 'account' && (
            <AccountTabView claimedId={claimedId} busy={busy} setBusy={setBusy} onSignedIn={() => { setClaimedId(null); onTab('progress'); }} />
          )}
          {shown === 'players' && (
            <PlayerSwitcher busy={busy} setBusy={setBusy} onBeforeSwitch={onBeforeSwitch}
              onAddUser={() => { setClaimedId(null); onTab('account'); }}
              onClaim={(id) => { setClaimedId(id); onTab('account'); }} />
          )}
        </div>
      </div>
    </dialog>
  );
}

function ProgressTab({ profile }: { profile: PilotProfileProps }) {
  const { t, language } = useText();
  const { account } = useCommunityAccount();
  const active = active_profile();
  const guest = !account && (!active || profile_is_guest(active));
  const pilotPage = pilot_page_url(account, language);
  return (
    <div className="account-progress">
      {guest && <p className="account-hint">{t('Гостевые заезды и прогресс хранятся только на этом устройстве. Войдите или зарегистрируйтесь, чтобы сохранить их в аккаунте.')}</p>}
      {pilotPage && (
        <button type="button" className="link-button" onClick={() => open_external_url(pilotPage).catch((e) => diagnostics_report('WARNING', 'pilot.page', e))}>
          {t('Страница пилота')}
        </button>
      )}
      <PilotProfile {...profile} />
    </div>
  );
}

function AccountTabView({ claimedId, busy, setBusy, onSignedIn }: {
  claimedId: string | null; busy: boolean; setBusy(b: boolean): void; onSignedIn(): void;
}) {
  const { t } = useText();
  const community = useCommunityAccount();
  const profiles = useProfiles();
  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const active = active_profile();
  const guestActive = !!active && profile_is_guest(active);
  const offerBind = guestActive || claimedId !== null;
  const [bind, setBind] = useState(true);
  const claimed = claimedId ? profiles?.profiles.find((p) => p.id === claimedId) ?? null : null;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy || !name.trim() || !password) return;
    setBusy(true);
    community.clearError();
    try {
      await community.signIn(name.trim(), password, offerBind && bind, claimedId);
      setPassword('');
      onSignedIn();
    } catch {
      // The provider holds the error code; the line below shows it.
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="account-form" onSubmit={submit}>
      {community.account && (
        <p className="account-signed-in">{t('Вы вошли как')} <strong>{community.account.username}</strong></p>
      )}
      {claimed && <p className="account-claimed">{t('Привязать к аккаунту')}: {claimed.name || t('Гость')}</p>}
      <label>{t('Имя пользователя или e-mail')}
        <input name="username" autoComplete="username" maxLength={254} value={name} onChange={(e) => setName(e.target.value)} />
      </label>
      <label>{t('Пароль')}
        <input name="password" type="password" autoComplete="current-password" maxLength={256} value={password}
          onChange={(e) => setPassword(e.target.value)} />
      </label>
      {offerBind && (
        <label className="checkbox-line">
          <input type="checkbox" checked={bind} onChange={(e) => setBind(e.target.checked)} />
          {t(claimedId !== null ? 'Привязать выбранные данные к этому аккаунту' : 'Сохранить гостевые заезды и прогресс в этом аккаунте')}
        </label>
      )}
      {community.error && <p className="account-error" role="alert">{t(account_error_text(community.error))}</p>}
      <button type="submit" disabled={busy || !name.trim() || !password}>{t(busy ? 'Проверяем вход…' : 'Войти')}</button>
    </form>
  );
}

export function PlayerSwitcher({ busy, setBusy, onBeforeSwitch, onAddUser, onClaim }: {
  busy: boolean; setBusy(b: boolean): void; onBeforeSwitch(): void; onAddUser(): void; onClaim(id: string): void;
}) {
  const { t } = useText();
  const community = useCommunityAccount();
  const profiles = useProfiles();
  const [loadFailed, setLoadFailed] = useState(false);
  const [switchError, setSwitchError] = useState<string | null>(null);

  useEffect(() => {
    let stopped = false;
    local_profiles_load().then(() => { if (!stopped) setLoadFailed(false); }, () => { if (!stopped) setLoadFailed(true); });
    return () => { stopped = true; };
  }, []);

  const activate = useCallback(async (profile: LocalProfile | null) => {
    if (busy) return;
    setBusy(true);
    setSwitchError(null);
    try {
      onBeforeSwitch();
      await local_profile_activate(profile ? profile.id : null);
    } catch (e) {
      setSwitchError(profile_switch_error_text(e instanceof Error ? e.message : String(e)));
      setBusy(false);
    }
  }, [busy, onBeforeSwitch, setBusy]);

  const signOut = async () => {
    if (busy) return;
    setBusy(true);
    community.clearError();
    try {
      await community.signOut();
    } catch {
      // Shown from the provider's error below.
    } finally {
      setBusy(false);
    }
  };

  const all = profiles?.profiles ?? [];
  const open = all.filter((p) => p.requires_account !== true);
  const needingAccount = all.filter((p) => p.requires_account === true);
  const hasGuest = open.some(profile_is_guest);
  return (
    <div className="player-switcher">
      {loadFailed && <p className="account-error" role="alert">{t('Не удалось загрузить локальные профили.')}</p>}
      <ul className="player-list">
        {open.map((profile) => {
          const guest = profile_is_guest(profile);
          const isActive = profile.id === profiles?.active_id;
          return (
            <li key={profile.id} data-profile-id={profile.id}>
              <span className="player-name">{guest ? t('Гость') : profile.name || t('Игрок')}</span>
              {guest && <small>{t('Без входа в аккаунт')}</small>}
              {isActive ? <span className="player-active">{t('Активный игрок')}</span>
                : profile.requires_login === true
                  ? <button type="button" disabled={busy} onClick={() => onClaim(profile.id)}>{t('Войти')}</button>
                  : <button type="button" disabled={busy} onClick={() => void activate(profile)}>{t('Выбрать')}</button>}
            </li>
          );
        })}
      </ul>
      <div className="row-actions">
        <button type="button" disabled={busy} onClick={onAddUser}>{t('Добавить пользователя')}</button>
        {!hasGuest && <button type="button" disabled={busy} onClick={() => void activate(null)}>{t('Продолжить как гость')}</button>}
      </div>
      {needingAccount.length > 0 && (
        <details className="player-legacy">
          <summary>{t('Игроки, которым нужен аккаунт')}</summary>
          <ul>
            {needingAccount.map((profile) => (
              <li key={profile.id}>
                <span className="player-name">{profile.name || t('Игрок')}</span>
                <button type="button" disabled={busy} onClick={() => onClaim(profile.id)}>{t('Привязать к аккаунту')}</button>
              </li>
            ))}
          </ul>
        </details>
      )}
      {switchError && <p className="account-error" role="alert">{t(switchError)}</p>}
      {community.account && (
        <button type="button" className="sign-out" disabled={busy} onClick={() => void signOut()}>{t('Выйти из аккаунта')}</button>
      )}
      {community.error && <p className="account-error" role="alert">{t(account_error_text(community.error))}</p>}
    </div>
  );
}
