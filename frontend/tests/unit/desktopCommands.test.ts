// Every desktop command the front end calls is one the shell answers: the names in the sources
// are checked against the shared command list that the shell's own table is checked against.
import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

const root = join(__dirname, '../..');
const listed = Object.keys(JSON.parse(readFileSync(join(root, '../desktop/src/command_list.json'), 'utf8')).commands);

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

// Command names as the sources write them: the first argument of a desktop call, and the
// framework services' "plugin:…|…" names wherever they stand.
function calledCommands(text: string): string[] {
  const names = new Set<string>();
  for (const m of text.matchAll(/\b(?:desktop_invoke|invoke)\s*(?:<[^>()]*>)?\s*\(\s*'([^']+)'/g)) names.add(m[1]);
  for (const m of text.matchAll(/'(plugin:[a-z_-]+\|[a-z_]+)'/g)) names.add(m[1]);
  return [...names];
}

describe('desktop commands of the front end', () => {
  const called = [...new Set(sources(join(root, 'src')).flatMap((file) => calledCommands(readFileSync(file, 'utf8'))))].sort();

  it('finds the calls it checks', () => {
    expect(calledCommands("await desktop_invoke<boolean>('save_record', {}); desktop_invoke('plugin:updater|install', {})"))
      .toEqual(['save_record', 'plugin:updater|install']);
    for (const name of ['desktop_connection', 'stop_desktop_backend', 'plugin:updater|download', 'plugin:updater|install', 'migration_status']) {
      expect(called).toContain(name);
    }
  });

  it('calls only commands the shell answers', () => {
    expect(called.filter((name) => !listed.includes(name))).toEqual([]);
  });
});
