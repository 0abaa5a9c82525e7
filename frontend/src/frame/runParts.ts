// The answer of GET /api/runs/<id> in two parts, so the page can show a session before the bulk
// of it has been read: the run with each lap's trace points left out (null in their place, so a
// lap keeps its members' order when they come back), and the trace points of each lap. Joining
// the parts gives the answer's run again.
export type RunValue = Record<string, any>;

const isObject = (v: unknown): v is RunValue => !!v && typeof v === 'object' && !Array.isArray(v);

export function run_join(summary: RunValue, traces: readonly unknown[]): RunValue {
  if (!Array.isArray(summary.laps)) return summary;
  return {
    ...summary,
    laps: summary.laps.map((lap: unknown, i: number) => (isObject(lap) && 'trace_points' in lap ? { ...lap, trace_points: traces[i] } : lap)),
  };
}

const QUOTE = 34;
const BACKSLASH = 92;
const COMMA = 44;
const COLON = 58;
const OPEN_OBJECT = 123;
const CLOSE_OBJECT = 125;
const OPEN_ARRAY = 91;
const CLOSE_ARRAY = 93;
const NULL_BYTES = new Uint8Array([110, 117, 108, 108]);
// Keys longer than this are none that the scanner looks for.
const KEY_LIMIT = 16;

const isBlank = (c: number) => c === 32 || c === 9 || c === 10 || c === 13;

// The bytes that matter to the pass over the trace points: one look-up passes over all the others.
const traceMarks = new Uint8Array(256);
for (const c of [QUOTE, COMMA, OPEN_OBJECT, CLOSE_OBJECT, OPEN_ARRAY, CLOSE_ARRAY]) traceMarks[c] = 1;

// The answer's bytes read as they arrive, in one pass that finds the member "trace_points" of each
// element of the run's "laps" without reading it. At the end only the rest (the run without its
// trace points, a small part of a long session's answer) is decoded and parsed; each lap's trace
// points stay in the pieces they came in, to be read one lap at a time. UTF-8 never uses the bytes of JSON's quotes,
// brackets and commas inside a multi-byte character, so the pass reads bytes.
export class AnswerScanner {
  private chunks: Uint8Array[] = [];
  private size = 0;
  private depth = 0;
  private inString = false;
  private escaped = false;
  // The bytes of the string being read, while it is short enough to be a key that matters.
  private key: number[] | null = null;
  // A string just ended: the text it held (null for a long one), until a colon makes it a key.
  private afterString: string | null | undefined = undefined;
  // The key that opened the container at each depth (the root at depth 1), and the last key.
  private keys: (string | null)[] = [null];
  private lastKey: string | null = null;
  private lapIndex = -1;
  private awaitingTrace = false;
  private traceStart = -1;
  private ranges: { lap: number; start: number; end: number }[] = [];

  push(chunk: Uint8Array): void {
    const base = this.size;
    for (let i = 0; i < chunk.length; i++) {
      // The trace points are nearly all of a long session's answer: they are passed over in a
      // loop of their own that keeps its state in locals and looks for nothing but their end.
      if (this.traceStart >= 0 && (i = this.skipTrace(chunk, i)) === chunk.length) break;
      const c = chunk[i];
      if (this.inString) {
        if (this.escaped) this.escaped = false;
        else if (c === BACKSLASH) this.escaped = true;
        else if (c === QUOTE) {
          this.inString = false;
          this.afterString = this.key ? String.fromCharCode(...this.key) : null;
          this.key = null;
        } else if (this.key) {
          if (this.key.length < KEY_LIMIT) this.key.push(c);
          else this.key = null;
        }
        continue;
      }
      if (isBlank(c)) continue;
      if (this.traceStart >= 0) {
        // The trace points' end: a comma or the lap's closing brace (the byte is read on below).
        this.ranges.push({ lap: this.lapIndex, start: this.traceStart, end: base + i });
        this.traceStart = -1;
      }
      if (this.awaitingTrace) {
        this.awaitingTrace = false;
        this.traceStart = base + i;
        if (c === QUOTE) this.inString = true;
        else if (c === OPEN_OBJECT || c === OPEN_ARRAY) this.depth++;
        continue;
      }
      if (this.afterString !== undefined) {
        const text = this.afterString;
        this.afterString = undefined;
        if (c === COLON) {
          this.lastKey = text;
          if (this.depth === 4 && text === 'trace_points' && this.keys[3] === 'laps' && this.keys[2] === 'run') this.awaitingTrace = true;
          continue;
        }
      }
      if (c === QUOTE) {
        this.inString = true;
        this.key = [];
      } else if (c === OPEN_OBJECT || c === OPEN_ARRAY) {
        this.depth++;
        // An element of an array has no key of its own: the comma or bracket before it cleared it.
        this.keys[this.depth] = this.lastKey;
        if (this.depth === 4 && c === OPEN_OBJECT && this.keys[3] === 'laps' && this.keys[2] === 'run') this.lapIndex++;
        this.lastKey = null;
      } else if (c === CLOSE_OBJECT || c === CLOSE_ARRAY) {
        this.depth--;
        this.lastKey = null;
      } else if (c === COMMA) {
        this.lastKey = null;
      }
    }
    this.chunks.push(chunk);
    this.size += chunk.length;
  }

  // Inside a lap's trace points, from `from`: the index of their end in the chunk (a comma or the
  // lap's closing brace outside any string, at the lap's depth), or the chunk's length when the
  // chunk ends first. A string is passed over to its closing quote, the byte after each backslash
  // unread; a backslash that ends the chunk leaves the next chunk's first byte unread.
  private skipTrace(chunk: Uint8Array, from: number): number {
    const n = chunk.length;
    let depth = this.depth;
    let inString = this.inString;
    let i = from;
    if (this.escaped) {
      this.escaped = false;
      i++;
    }
    for (;;) {
      if (inString) {
        while (i < n) {
          const c = chunk[i];
          if (c === QUOTE) break;
          i += c === BACKSLASH ? 2 : 1;
        }
        if (i >= n) {
          this.escaped = i > n;
          i = n;
          break;
        }
        inString = false;
        i++;
        continue;
      }
      if (i >= n) break;
      const c = chunk[i];
      if (traceMarks[c] === 1) {
        if (c === QUOTE) inString = true;
        else if (c === COMMA) {
          if (depth === 4) break;
        } else if (c === CLOSE_OBJECT) {
          if (depth === 4) break;
          depth--;
        } else if (c === CLOSE_ARRAY) depth--;
        else depth++;
      }
      i++;
    }
    this.depth = depth;
    this.inString = inString;
    return i;
  }

  // The bytes from `start` to `end` of the answer, copied out of the pieces they came in: a
  // fresh buffer of the whole answer would cost more than all the rest of reading it.
  private bytes(start: number, end: number): Uint8Array {
    const out = new Uint8Array(end - start);
    let at = 0;
    let offset = 0;
    for (const chunk of this.chunks) {
      const from = Math.max(start, offset);
      const to = Math.min(end, offset + chunk.length);
      if (from < to) {
        out.set(chunk.subarray(from - offset, to - offset), at);
        at += to - from;
      }
      offset += chunk.length;
      if (offset >= end) break;
    }
    return out;
  }

  // The run without its trace points and, by the run's lap order, a reader of each lap's trace
  // points' bytes; null when the answer is not JSON or holds no run object.
  finish(): { summary: RunValue; traces: ((() => Uint8Array) | undefined)[] } | null {
    if (this.traceStart >= 0 || this.inString) return null;
    const pieces: Uint8Array[] = [];
    let from = 0;
    for (const r of this.ranges) {
      pieces.push(this.bytes(from, r.start), NULL_BYTES);
      from = r.end;
    }
    pieces.push(this.bytes(from, this.size));
    const rest = new Uint8Array(pieces.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of pieces) {
      rest.set(p, at);
      at += p.length;
    }
    let body: unknown;
    try {
      body = JSON.parse(new TextDecoder().decode(rest));
    } catch {
      return null;
    }
    const run = isObject(body) ? body.run : null;
    if (!isObject(run)) return null;
    const byLap: ((() => Uint8Array) | undefined)[] = [];
    for (const r of this.ranges) byLap[r.lap] = () => this.bytes(r.start, r.end);
    // The laps that are objects, in order, are the ones counted in the pass.
    let k = 0;
    return { summary: run, traces: Array.isArray(run.laps) ? run.laps.map((lap: unknown) => (isObject(lap) ? byLap[k++] : undefined)) : [] };
  }
}
