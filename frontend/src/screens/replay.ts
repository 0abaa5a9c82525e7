// The replay recording's data: the service's replay status, polled every second.
import { useCallback, useEffect, useRef, useState } from 'react';
import { service_json } from '../shell/connection';
import { answers, type Answer } from '../shell/shapes';

export type ReplayStatus = Answer<'replay'>;

export interface ReplayRecorder {
  state: ReplayStatus | null;
  available: boolean;
  busy: boolean;
  error: string | null;
  command(kind: 'start' | 'stop', body: Record<string, unknown>): Promise<void>;
}

export const replayStatusLabels: Record<string, string> = {
  idle: 'Готов к записи',
  waiting: 'Ожидание старта круга',
  recording: 'Запись круга',
  paused: 'Пауза',
  interrupted: 'Запись прервана',
  disconnected: 'Нет телеметрии',
  stopped: 'Запись остановлена',
};

export const replayReasonTexts: Record<string, string> = {
  not_replay: 'Нет данных повтора',
  vehicle_changed: 'Автомобиль изменён',
  discontinuity: 'Круг отклонён: разрыв телеметрии',
  incomplete: 'Круг не прошёл проверку полноты',
};

export function replay_status_label(state: Pick<ReplayStatus, 'status'> | null, available: boolean): string {
  if (!available) return 'Сервер записи недоступен';
  return replayStatusLabels[state?.status ?? 'idle'] ?? replayStatusLabels.idle;
}

export function replay_reason_text(reason: string): string {
  return replayReasonTexts[reason] ?? 'Запись прервана';
}

// Minutes, ":" and seconds with three decimals padded to six characters; "--" when missing.
export function replay_time(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) return '--';
  const minutes = Math.floor(value / 60);
  const seconds = (value - minutes * 60).toFixed(3).padStart(6, '0');
  return `${minutes}:${seconds}`;
}

export function useReplayRecorder(): ReplayRecorder {
  const [state, setState] = useState<ReplayStatus | null>(null);
  const [available, setAvailable] = useState(true);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const commands = useRef(0);
  const running = useRef(false);

  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      const started = commands.current;
      try {
        const status = await service_json('/api/recording/replay', { timeoutMs: 5000, shape: answers.replay });
        if (!stopped && !running.current && commands.current === started) {
          setState(status);
          setAvailable(true);
        }
      } catch {
        if (!stopped && !running.current && commands.current === started) setAvailable(false);
      } finally {
        if (!stopped) timer = setTimeout(poll, 1000);
      }
    };
    void poll();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, []);

  const command = useCallback(async (kind: 'start' | 'stop', body: Record<string, unknown>) => {
    if (running.current) return;
    running.current = true;
    commands.current += 1;
    setBusy(true);
    setError(null);
    try {
      const status = await service_json('/api/recording/replay/' + kind, { method: 'POST', body, timeoutMs: 15_000, shape: answers.replay });
      setState(status);
      setAvailable(true);
    } catch {
      setError(kind === 'stop' ? 'Не удалось остановить запись' : 'Не удалось начать запись');
    } finally {
      running.current = false;
      setBusy(false);
    }
  }, []);

  return { state, available, busy, error, command };
}
