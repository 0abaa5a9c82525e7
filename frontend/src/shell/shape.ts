// A small schema of what the front end reads of a service answer: the kinds of the members the
// screens use, and the TypeScript type of the answer derived from it. `shape_check` says what an
// answer lacks or holds of another kind and notes the members it held; `shape_unseen` names the
// declared members that no checked answer held, so the contract test can tell a member (an
// optional one, or one of list entries that never came) it never saw in a real answer.
//
// The schema says nothing of members it does not list: the service may send more.

export type Shape =
  | { readonly kind: 'number' | 'string' | 'boolean' | 'unknown' }
  | { readonly kind: 'nullable'; readonly inner: Shape }
  | { readonly kind: 'list'; readonly item: Shape }
  | { readonly kind: 'dict'; readonly value: Shape }
  | { readonly kind: 'either'; readonly options: readonly Shape[] }
  | { readonly kind: 'object'; readonly members: Members };

// A member the service leaves out where it has nothing to say (the reader falls back then).
export interface Optional<S extends Shape = Shape> {
  readonly kind: 'optional';
  readonly inner: S;
}

export type Members = { readonly [name: string]: Shape | Optional };

export const num = { kind: 'number' } as const;
export const str = { kind: 'string' } as const;
export const bool = { kind: 'boolean' } as const;
// Read but passed on as it is (to a formatter that takes anything, or kept for a later request).
export const unknown = { kind: 'unknown' } as const;

export const nullable = <S extends Shape>(inner: S) => ({ kind: 'nullable', inner }) as const;
export const list = <S extends Shape>(item: S) => ({ kind: 'list', item }) as const;
// An object keyed by names the answer chooses (ids, languages), every value of one shape.
export const dict = <S extends Shape>(value: S) => ({ kind: 'dict', value }) as const;
export const either = <const O extends readonly Shape[]>(...options: O) => ({ kind: 'either', options }) as const;
export const obj = <const M extends Members>(members: M) => ({ kind: 'object', members }) as const;
export const optional = <S extends Shape>(inner: S): Optional<S> => ({ kind: 'optional', inner });

type OptionalKeys<M extends Members> = { [K in keyof M]: M[K] extends Optional ? K : never }[keyof M];
type RequiredKeys<M extends Members> = Exclude<keyof M, OptionalKeys<M>>;
type Flatten<T> = { [K in keyof T]: T[K] } & {};

export type Infer<S> =
  S extends { kind: 'number' } ? number
  : S extends { kind: 'string' } ? string
  : S extends { kind: 'boolean' } ? boolean
  : S extends { kind: 'unknown' } ? unknown
  : S extends { kind: 'nullable'; inner: infer I } ? Infer<I> | null
  : S extends { kind: 'list'; item: infer I } ? Infer<I>[]
  : S extends { kind: 'dict'; value: infer V } ? Record<string, Infer<V>>
  : S extends { kind: 'either'; options: infer O extends readonly Shape[] } ? Infer<O[number]>
  : S extends { kind: 'object'; members: infer M extends Members } ? Flatten<
      { -readonly [K in RequiredKeys<M>]: Infer<M[K]> } &
      { -readonly [K in OptionalKeys<M>]?: M[K] extends Optional<infer I> ? Infer<I> : never }>
  : never;

function kindOf(value: unknown): string {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'list';
  return typeof value === 'object' ? 'object' : typeof value;
}

// How many faults one check reports at most: an answer with a renamed member of every lap would
// otherwise say the same thing a thousand times.
const faultLimit = 20;

// The members each declared object held in some checked answer. An object shape used in several
// places (a lap in every answer that hands back a session) counts as seen wherever it was.
export type ShapeSeen = Map<Members, Set<string>>;

interface Walk {
  faults: string[];
  seen?: ShapeSeen;
}

// `at` names the value for the fault texts ("answer.run.laps[3].sectors").
function walk(shape: Shape, value: unknown, at: string, state: Walk): void {
  if (state.faults.length >= faultLimit && !state.seen) return;
  const fault = (text: string) => {
    if (state.faults.length < faultLimit) state.faults.push(text);
  };
  switch (shape.kind) {
    case 'unknown':
      return;
    case 'number':
      if (typeof value !== 'number' || !Number.isFinite(value)) fault(`${at}: number expected, ${kindOf(value)} given`);
      return;
    case 'string':
    case 'boolean':
      if (typeof value !== shape.kind) fault(`${at}: ${shape.kind} expected, ${kindOf(value)} given`);
      return;
    case 'nullable':
      if (value !== null) walk(shape.inner, value, at, state);
      return;
    case 'either': {
      // The first option without a fault; the faults of the first option otherwise.
      let first: Walk | null = null;
      for (const option of shape.options) {
        const trial: Walk = { faults: [], seen: state.seen ? new Map() : undefined };
        walk(option, value, at, trial);
        if (!trial.faults.length) {
          trial.seen?.forEach((names, members) => names.forEach((name) => note(state, members, name)));
          return;
        }
        first ??= trial;
      }
      first?.faults.forEach(fault);
      return;
    }
    case 'list':
      if (!Array.isArray(value)) {
        fault(`${at}: list expected, ${kindOf(value)} given`);
        return;
      }
      value.forEach((item, i) => walk(shape.item, item, `${at}[${i}]`, state));
      return;
    case 'dict':
      if (kindOf(value) !== 'object') {
        fault(`${at}: object expected, ${kindOf(value)} given`);
        return;
      }
      for (const [key, item] of Object.entries(value as object)) walk(shape.value, item, `${at}.${key}`, state);
      return;
    case 'object': {
      if (kindOf(value) !== 'object') {
        fault(`${at}: object expected, ${kindOf(value)} given`);
        return;
      }
      const record = value as Record<string, unknown>;
      for (const [name, member] of Object.entries(shape.members)) {
        const optional = member.kind === 'optional';
        const inner = member.kind === 'optional' ? member.inner : member;
        if (!(name in record) || (optional && record[name] === undefined)) {
          if (!optional) fault(`${at}.${name}: missing`);
          continue;
        }
        note(state, shape.members, name);
        walk(inner, record[name], `${at}.${name}`, state);
      }
      return;
    }
  }
}

function note(state: Walk, members: Members, name: string): void {
  if (!state.seen) return;
  let names = state.seen.get(members);
  if (!names) state.seen.set(members, (names = new Set()));
  names.add(name);
}

// What `value` lacks of `shape` or holds of another kind, one text per fault (empty when it
// fits). Given `seen`, every member the value holds is noted in it.
export function shape_check(shape: Shape, value: unknown, seen?: ShapeSeen, at = 'answer'): string[] {
  const state: Walk = { faults: [], seen };
  walk(shape, value, at, state);
  return state.faults;
}

// The declared path ("answer.run.laps[].sectors") of every member of `shape` that `seen` does
// not hold, each object's members named once, where it is first declared.
export function shape_unseen(shape: Shape, seen: ShapeSeen, at = 'answer', visited = new Set<Members>()): string[] {
  switch (shape.kind) {
    case 'nullable':
      return shape_unseen(shape.inner, seen, at, visited);
    case 'list':
      return shape_unseen(shape.item, seen, at + '[]', visited);
    case 'dict':
      return shape_unseen(shape.value, seen, at + '.*', visited);
    case 'either':
      return shape.options.flatMap((o) => shape_unseen(o, seen, at, visited));
    case 'object': {
      if (visited.has(shape.members)) return [];
      visited.add(shape.members);
      const held = seen.get(shape.members);
      return Object.entries(shape.members).flatMap(([name, member]) => {
        const path = `${at}.${name}`;
        const inner = member.kind === 'optional' ? member.inner : member;
        return [...(held?.has(name) ? [] : [path]), ...shape_unseen(inner, seen, path, visited)];
      });
    }
    default:
      return [];
  }
}
