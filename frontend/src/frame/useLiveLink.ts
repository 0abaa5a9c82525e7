// The one live WebSocket of the main window: connects to the service's live stream, coalesces
// samples and laps to one update per 50 ms, drops the stream after 4 s without data, and
// reconnects 1.5 s after every close. The live state is a store, not the frame's state: at up to
// 20 updates a second only the views that read a changed value render again.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { answer_read, live_socket_url } from '../shell/connection';
import { liveEvents, type LiveEventType } from '../shell/shapes';
import { diagnostics_report } from '../diagnostics/recorder';
import { apply_lap, apply_sample, apply_track_identified, initial_collections, type LiveCollections } from './live';

export const liveStatus = {
  waiting: 'PS5: ожидание телеметрии',
  receiving: 'PS5: телеметрия поступает',
  none: 'PS5: нет телеметрии',
  badFormat: 'PS5: ошибка формата телеметрии',
  badData: 'PS5: ошибка данных телеметрии',
  closed: 'PS5: нет связи, локальный сервер недоступен',
  failed: 'PS5: нет связи, ошибка локального соединения',
} as const;

export interface LiveEventSink {
  // Every event except profile changes and stale samples, before the frame applies it.
  onEvent?(message: Record<string, unknown>): void;
  onMotion?(message: Record<string, unknown>): void;
  onOpen?(): void;
  onDrop?(): void;
  onProfilesChanged?(): void;
}

// The live state as the frame last applied it; listeners hear of every applied update.
export class LiveData {
  private current: LiveCollections = initial_collections();
  private listeners = new Set<() => void>();

  getSnapshot = (): LiveCollections => this.current;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  set(next: LiveCollections): void {
    if (next === this.current) return;
    this.current = next;
    for (const l of [...this.listeners]) l();
  }
}

// One value drawn from the live state: the caller renders again only when that value changes
// (compared with Object.is), so a selector should return a plain value or a member kept as is.
export function useLiveValue<T>(source: LiveData, select: (data: LiveCollections) => T): T {
  const read = useCallback(() => select(source.getSnapshot()), [source, select]);
  return useSyncExternalStore(source.subscribe, read);
}

const wholeState = (data: LiveCollections) => data;

// The whole live state, for views that show most of it.
export function useLiveData(source: LiveData): LiveCollections {
  return useLiveValue(source, wholeState);
}

export interface LiveLink {
  source: LiveData;
  connected: boolean;
  telemetry: boolean;
  status: string;
}

const staleMs = 4000;

export function useLiveLink(sink: LiveEventSink = {}): LiveLink {
  const [source] = useState(() => new LiveData());
  const [connected, setConnected] = useState(false);
  const [telemetry, setTelemetry] = useState(false);
  const [status, setStatus] = useState<string>(liveStatus.closed);
  const sinkRef = useRef(sink);
  sinkRef.current = sink;

  useEffect(() => {
    let socket: WebSocket | null = null;
    let stopped = false;
    let reconnect: ReturnType<typeof setTimeout> | undefined;
    let current = source.getSnapshot();
    let pendingSample: Record<string, unknown> | null = null;
    let pendingLap: Record<string, unknown> | null = null;
    let lastData = 0;
    let receiving = false;

    const commit = () => source.set(current);
    const markData = () => {
      lastData = Date.now();
      if (!receiving) {
        receiving = true;
        setTelemetry(true);
        setStatus(liveStatus.receiving);
      }
    };
    const drop = (text: string) => {
      receiving = false;
      pendingSample = null;
      pendingLap = null;
      setTelemetry(false);
      setStatus(text);
      sinkRef.current.onDrop?.();
    };
    const flush = () => {
      let changed = false;
      if (pendingSample) {
        const { sample, ts } = pendingSample as { sample: Record<string, unknown>; ts: unknown };
        current = apply_sample(current, sample, ts);
        pendingSample = null;
        changed = true;
        markData();
      }
      if (pendingLap) {
        current = apply_lap(current, pendingLap);
        pendingLap = null;
        changed = true;
      }
      if (changed) commit();
    };
    const tick = setInterval(() => {
      try {
        flush();
      } catch (error) {
        diagnostics_report('ERROR', 'websocket', 'Telemetry message could not be processed');
        void error;
        drop(liveStatus.badData);
      }
      if (receiving && Date.now() - lastData >= staleMs) drop(liveStatus.none);
    }, 50);

    const handle = (raw: string) => {
      let message: Record<string, unknown>;
      try {
        message = JSON.parse(raw);
        if (!message || typeof message !== 'object') throw new Error('not an object');
      } catch {
        diagnostics_report('ERROR', 'websocket', 'Invalid telemetry message format');
        drop(liveStatus.badFormat);
        return;
      }
      const type = message.type;
      const payload = (message.payload && typeof message.payload === 'object' ? message.payload : message) as Record<string, unknown>;
      if (type === 'profiles.changed') {
        sinkRef.current.onProfilesChanged?.();
        window.location.reload();
        return;
      }
      const ts = typeof message.ts === 'number' ? message.ts : null;
      if ((type === 'telemetry.motion' || type === 'telemetry.sample') && ts !== null && Date.now() - ts >= staleMs) return;
      if (typeof type === 'string' && Object.hasOwn(liveEvents, type)) answer_read(liveEvents[type as LiveEventType], payload, type, 'websocket');
      sinkRef.current.onEvent?.(message);
      if (type === 'telemetry.motion') {
        if ([payload.current_lap_time_s, payload.throttle, payload.brake].every((v) => typeof v === 'number' && Number.isFinite(v))) {
          sinkRef.current.onMotion?.(payload);
          markData();
        }
        return;
      }
      if (type === 'telemetry.sample') {
        pendingSample = { sample: payload, ts: message.ts } as never;
        return;
      }
      if (type === 'telemetry.lap') {
        pendingLap = payload;
        return;
      }
      flush();
      if (type === 'telemetry.track_identified') {
        current = apply_track_identified(current, payload);
        commit();
      } else if (type === 'telemetry.health' && payload.connected === false) {
        drop(liveStatus.none);
      }
    };

    const open = () => {
      if (stopped) return;
      try {
        socket = new WebSocket(live_socket_url());
      } catch {
        setStatus(liveStatus.failed);
        reconnect = setTimeout(open, 1500);
        return;
      }
      socket.onopen = () => {
        setConnected(true);
        diagnostics_report('INFO', 'websocket', 'Local telemetry connection opened');
        sinkRef.current.onOpen?.();
        receiving = false;
        setTelemetry(false);
        setStatus(liveStatus.waiting);
      };
      socket.onmessage = (event) => {
        try {
          handle(typeof event.data === 'string' ? event.data : '');
        } catch {
          diagnostics_report('ERROR', 'websocket', 'Telemetry message could not be processed');
          drop(liveStatus.badData);
        }
      };
      socket.onerror = () => {
        diagnostics_report('ERROR', 'websocket', 'Local telemetry connection failed');
        setStatus(liveStatus.failed);
        sinkRef.current.onDrop?.();
      };
      socket.onclose = (event) => {
        setConnected(false);
        receiving = false;
        setTelemetry(false);
        if (stopped) return;
        sinkRef.current.onDrop?.();
        diagnostics_report('WARNING', 'websocket', 'Local telemetry connection closed: ' + event.code);
        setStatus(liveStatus.closed);
        reconnect = setTimeout(open, 1500);
      };
    };
    open();
    return () => {
      stopped = true;
      clearInterval(tick);
      clearTimeout(reconnect);
      socket?.close();
    };
  }, [source]);

  // The link object changes only with the connection, the telemetry flag and the status text.
  return useMemo(() => ({ source, connected, telemetry, status }), [source, connected, telemetry, status]);
}

