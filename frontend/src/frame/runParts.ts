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
const COLON = 58;
const OPEN_OBJECT = 123;
const CLOSE_OBJECT = 125;
const OPEN_ARRAY = 91;
const CLOSE_ARRAY = 93;

const isBlank = (c: number) => c === 32 || c === 9 || c === 10 || c === 13;

// Just past the JSON string whose opening quote is at `i`.
function stringEnd(text: string, i: number): number {
  const n = text.length;
  i++;
  while (i < n) {
    const d = text.charCodeAt(i);
    if (d === BACKSLASH) i += 2;
    else if (d === QUOTE) break;
    else i++;
  }
  return i + 1;
}

// The end of the JSON value starting at `i` (just past it), strings and nesting respected.
function valueEnd(text: string, i: number): number {
  const n = text.length;
  let depth = 0;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (c === QUOTE) {
      i = stringEnd(text, i);
      if (depth === 0) return i;
      continue;
    }
    if (c === OPEN_OBJECT || c === OPEN_ARRAY) depth++;
    else if (c === CLOSE_OBJECT || c === CLOSE_ARRAY) {
      depth--;
      if (depth === 0) return i + 1;
      if (depth < 0) return i;
    } else if (depth === 0 && (c === 44 || isBlank(c))) return i;
    i++;
  }
  return n;
}

// The answer's text read in two steps: the run without the trace points (one parse of a small
// text), and the text of each lap's trace points, to be parsed lap by lap. The trace points are
// found by one pass over the characters: the member "trace_points" of an element of the run's
// "laps". Null when the text is not JSON or holds no run object.
export function answer_parts(text: string): { summary: RunValue; traces: (string | undefined)[] } | null {
  const n = text.length;
  // The key that opened the container at each depth (root at depth 1), and the last key read.
  const keys: (string | null)[] = [null];
  let lastKey: string | null = null;
  let lapIndex = -1;
  const pieces: string[] = [];
  const traces: (string | undefined)[] = [];
  let copied = 0;
  let depth = 0;
  let i = 0;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (c === QUOTE) {
      const start = i;
      i = stringEnd(text, i);
      let j = i;
      while (j < n && isBlank(text.charCodeAt(j))) j++;
      if (j < n && text.charCodeAt(j) === COLON) {
        // A key. Only plain keys matter here, so one without escapes is read as it stands.
        lastKey = text.slice(start + 1, i - 1);
        if (depth === 4 && lastKey === 'trace_points' && keys[3] === 'laps' && keys[2] === 'run') {
          let v = j + 1;
          while (v < n && isBlank(text.charCodeAt(v))) v++;
          const end = valueEnd(text, v);
          pieces.push(text.slice(copied, v), 'null');
          traces[lapIndex] = text.slice(v, end);
          copied = end;
          i = end;
        } else {
          i = j + 1;
        }
      }
      continue;
    }
    if (c === OPEN_OBJECT || c === OPEN_ARRAY) {
      depth++;
      // An element of an array has no key of its own: the comma or bracket before it cleared it.
      keys[depth] = lastKey;
      if (depth === 4 && keys[3] === 'laps' && keys[2] === 'run' && c === OPEN_OBJECT) lapIndex++;
      lastKey = null;
    } else if (c === CLOSE_OBJECT || c === CLOSE_ARRAY) {
      depth--;
      lastKey = null;
    } else if (c === 44) {
      lastKey = null;
    }
    i++;
  }
  pieces.push(text.slice(copied));
  let body: unknown;
  try {
    body = JSON.parse(pieces.join(''));
  } catch {
    return null;
  }
  const run = isObject(body) ? body.run : null;
  if (!isObject(run)) return null;
  // The laps that are objects, in order, are the ones counted above.
  let k = 0;
  return { summary: run, traces: Array.isArray(run.laps) ? run.laps.map((lap: unknown) => (isObject(lap) ? traces[k++] : undefined)) : [] };
}
