// The personal cloud storage card's state and requests, apart from its view: one action at a
// time, a refresh after each, and answers that arrive after a sign-out or an account change
// (or after the card is gone) dropped.
import type { ComposedText } from '../i18n';

export interface VaultUsage {
  bytes: number;
  quota_bytes: number;
  recent: number;
  recent_limit: number;
}

export interface VaultStatus {
  enabled: boolean;
  service_enabled: boolean;
  usage: VaultUsage;
  expires_at?: string | null;
}

export interface VaultRecord {
  id: string;
  title: string;
  track_name: string;
  car_name: string;
  lap_count: number;
  size_bytes: number;
  created_at: string;
}

export type VaultJobStatus = 'receiving' | 'queued' | 'processing' | 'complete' | 'failed';

export interface VaultJob {
  id: string;
  status: VaultJobStatus | string;
  error: string;
}

export type VaultAction = 'settings' | 'upload' | 'delete' | 'restore' | 'refresh';
export type VaultNotice = 'queued' | 'complete' | 'restored' | 'exists' | 'deleted';

export interface VaultState {
  status: VaultStatus | null;
  records: VaultRecord[];
  jobs: VaultJob[];
  running: VaultAction | null;
  notice: VaultNotice | null;
  awaitedJob: string | null;
  error: string | null;
}

export const vaultEmptyState: VaultState = {
  status: null, records: [], jobs: [], running: null, notice: null, awaitedJob: null, error: null,
};

// The error texts by code, keyed by their Russian phrase; every other code reads as the last.
export const vaultErrorTexts: Record<string, string> = {
  archive_changed_retry: 'Записи изменились во время восстановления. Повторите попытку; телеметрию можно не выключать.',
  unauthorized: 'Войдите снова.',
  website_update_required: 'Серверу сайта нужно обновление для переноса сессий.',
  vault_opt_in_required: 'Сначала включите личное хранилище.',
  vault_disabled: 'Хранилище временно недоступно.',
  storage_quota_exceeded: 'Файл больше 80 МиБ. Сохраните его локально или экспортируйте отдельные круги.',
  upload_pending: 'Предыдущая загрузка ещё обрабатывается. Подождите.',
  upload_queue_full: 'Очередь сервера заполнена. Повторите позже.',
  server_storage_full: 'Облачное хранилище заполнено. Локальная запись сохранена.',
  vault_transfer_uncertain: 'Сервер не ответил. Обновите список перед повтором: файл мог быть принят.',
  vault_record_not_found: 'Эта облачная копия больше недоступна. Обновите список.',
  rate_limited: 'Слишком много запросов. Подождите немного и обновите.',
  invalid_record: 'Проверка целостности не пройдена. Локальные записи не изменены.',
  download_unavailable: 'Загрузка не удалась. Повторите позже; локальные данные сохранены.',
  local_profile_changed: 'Активный пользователь изменился. Откройте хранилище заново.',
};
export const vaultUnknownErrorText = 'Не удалось выполнить операцию. Обновите и повторите позже.';

export function vault_error_text(code: string | null | undefined): string {
  return (code && Object.prototype.hasOwnProperty.call(vaultErrorTexts, code)) ? vaultErrorTexts[code] : vaultUnknownErrorText;
}

export const vaultNoticeTexts: Record<VaultNotice, string> = {
  queued: 'Сессия отправлена и ждёт проверки на сервере.',
  complete: 'Облачная копия проверена и сохранена.',
  restored: 'Сессия восстановлена из облака.',
  exists: 'Эта сессия уже есть в архиве.',
  deleted: 'Облачная копия удалена.',
};

const pendingStatuses = new Set(['receiving', 'queued', 'processing']);

export function vault_jobs_pending(jobs: readonly VaultJob[]): boolean {
  return jobs.some((j) => pendingStatuses.has(j.status));
}

// Whether a refresh is due 4 s after the jobs last changed.
export function vault_poll_due(state: VaultState, visible: boolean): boolean {
  return visible && state.running === null && (state.awaitedJob !== null || vault_jobs_pending(state.jobs));
}

// What a refresh's job list says about the awaited upload.
export function vault_awaited_outcome(jobs: readonly VaultJob[], awaited: string | null):
  { kind: 'complete' } | { kind: 'failed'; error: string } | null {
  if (!awaited) return null;
  const job = jobs.find((j) => j.id.toLowerCase() === awaited.toLowerCase());
  if (job?.status === 'complete') return { kind: 'complete' };
  if (job?.status === 'failed') return { kind: 'failed', error: job.error };
  return null;
}

const mib = 1024 * 1024;

export function vault_mib(bytes: number, digits: number): string {
  return (Math.max(0, bytes) / mib).toFixed(digits);
}

// "12.34 / 80 MiB", with the unit word as the interface names it.
export function vault_usage_text(usage: VaultUsage, unit: string): string {
  return `${vault_mib(usage.bytes, 2)} / ${vault_mib(usage.quota_bytes, 0)} ${unit}`;
}

export function vault_usage_share(usage: VaultUsage): number {
  if (!(usage.quota_bytes > 0)) return 0;
  return Math.min(1, Math.max(0, usage.bytes / usage.quota_bytes));
}

export function vault_upload_disabled(state: VaultState): boolean {
  return state.running !== null || vault_jobs_pending(state.jobs) || state.awaitedJob !== null ||
    state.status?.enabled !== true || state.status?.service_enabled !== true;
}

export function vault_switch_disabled(state: VaultState): boolean {
  return state.running !== null || state.status?.service_enabled !== true;
}

// The confirmation's subject: title or track, car and the lap count with the word for laps.
export function vault_record_subject(record: VaultRecord, lapsWord: string): string {
  return `${record.title || record.track_name} · ${record.car_name} · ${record.lap_count} ${lapsWord}`;
}

// The copies a list holds, in a form two lists compare by.
export function vault_record_ids(records: readonly VaultRecord[]): string {
  return records.map((r) => r.id).sort().join('\n');
}

export type VaultRequest = (path: string, options: { method?: string; body?: unknown; timeoutMs: number }) => Promise<any>;

export const vaultActionLimitMs = 660_000;
export const vaultRefreshLimitMs = 30_000;

function errorCode(error: unknown): string {
  return error instanceof Error ? error.message : typeof error === 'string' ? error : 'failed';
}

// The card's controller. `account` names the signed-in account (null when nobody is); every
// answer is applied only while the same account is current and the controller is alive.
export class VaultController {
  private state: VaultState = vaultEmptyState;
  private epoch = 0;
  private account: string | null = null;
  private alive = true;
  // The copies of the last list of this account, as `vault_record_ids` writes them.
  private listedIds: string | null = null;

  constructor(
    private readonly request: VaultRequest,
    private readonly onChange: (state: VaultState) => void,
    private readonly announceRestored: (run: unknown) => void,
  ) {}

  current(): VaultState {
    return this.state;
  }

  private set(change: Partial<VaultState>) {
    this.state = { ...this.state, ...change };
    this.onChange(this.state);
  }

  // A new account (or none) clears everything; with an account a refresh follows.
  setAccount(account: string | null): Promise<void> {
    this.account = account;
    this.epoch += 1;
    this.listedIds = null;
    this.set(vaultEmptyState);
    return account === null ? Promise.resolve() : this.refresh();
  }

  dispose() {
    this.alive = false;
    this.epoch += 1;
  }

  private stillCurrent(epoch: number): boolean {
    return this.alive && epoch === this.epoch && this.account !== null;
  }

  async refresh(): Promise<void> {
    if (this.account === null) return;
    const epoch = this.epoch;
    try {
      const status = await this.request('/api/community/vault', { timeoutMs: vaultRefreshLimitMs });
      if (!this.stillCurrent(epoch)) return;
      this.set({ status });
      const list = await this.request('/api/community/vault/records', { timeoutMs: vaultRefreshLimitMs });
      if (!this.stillCurrent(epoch)) return;
      const records: VaultRecord[] = Array.isArray(list?.records) ? list.records : [];
      const jobs: VaultJob[] = Array.isArray(list?.jobs) ? list.jobs : [];
      // A copy that was verified (or rotated out) between the two answers changes the list the
      // usage was counted for: the usage is asked again, so it counts what the list shows.
      const listed = vault_record_ids(records);
      if (this.listedIds !== null && listed !== this.listedIds) {
        const recounted = await this.request('/api/community/vault', { timeoutMs: vaultRefreshLimitMs });
        if (!this.stillCurrent(epoch)) return;
        this.set({ status: recounted });
      }
      this.listedIds = listed;
      const outcome = vault_awaited_outcome(jobs, this.state.awaitedJob);
      if (outcome?.kind === 'complete') this.set({ records, jobs, awaitedJob: null, notice: 'complete' });
      else if (outcome?.kind === 'failed') this.set({ records, jobs, awaitedJob: null, error: outcome.error || 'failed' });
      else this.set({ records, jobs });
    } catch (error) {
      if (this.stillCurrent(epoch)) this.set({ error: errorCode(error) });
    }
  }

  // One action at a time: error and notice cleared first, a refresh afterwards.
  private async act(action: VaultAction, work: (epoch: number) => Promise<void>): Promise<void> {
    if (this.account === null || this.state.running !== null) return;
    const epoch = this.epoch;
    this.set({ running: action, error: null, notice: null });
    try {
      await work(epoch);
    } catch (error) {
      if (this.stillCurrent(epoch)) this.set({ error: errorCode(error) });
    }
    if (!this.stillCurrent(epoch)) return;
    this.set({ running: null });
    await this.refresh();
  }

  manualRefresh(): Promise<void> {
    return this.act('refresh', async () => undefined);
  }

  setEnabled(enabled: boolean): Promise<void> {
    return this.act('settings', async (epoch) => {
      const status = await this.request('/api/community/vault', { method: 'POST', body: { enabled }, timeoutMs: vaultActionLimitMs });
      if (this.stillCurrent(epoch)) this.set({ status });
    });
  }

  upload(sessionId: string): Promise<void> {
    return this.act('upload', async (epoch) => {
      const answer = await this.request('/api/community/vault/upload', {
        method: 'POST', body: { session_id: sessionId }, timeoutMs: vaultActionLimitMs,
      });
      if (this.stillCurrent(epoch)) {
        this.set({ notice: 'queued', awaitedJob: typeof answer?.job_id === 'string' ? answer.job_id : null });
      }
    });
  }

  // `confirmed` asks the driver first; a refusal sends nothing, not even a refresh.
  async remove(record: VaultRecord, confirmed: () => Promise<boolean>): Promise<void> {
    if (this.account === null || this.state.running !== null) return;
    const epoch = this.epoch;
    if (!(await confirmed()) || !this.stillCurrent(epoch)) return;
    await this.act('delete', async (current) => {
      await this.request('/api/community/vault/delete', { method: 'POST', body: { record_id: record.id }, timeoutMs: vaultActionLimitMs });
      if (this.stillCurrent(current)) {
        this.set({ records: this.state.records.filter((r) => r.id !== record.id), notice: 'deleted' });
      }
    });
  }

  restore(record: VaultRecord): Promise<void> {
    return this.act('restore', async (epoch) => {
      const answer = await this.request('/api/community/vault/restore', {
        method: 'POST', body: { record_id: record.id }, timeoutMs: vaultActionLimitMs,
      });
      if (!this.stillCurrent(epoch)) return;
      this.set({ notice: answer?.already_exists === true ? 'exists' : 'restored' });
      if (answer?.run) this.announceRestored(answer.run);
    });
  }
}

// The "N of M" line of the usage view.
export function vault_recent_text(usage: VaultUsage): ComposedText {
  return { key: '{{value0}} из {{value1}} сессий', values: [usage.recent, usage.recent_limit] };
}
