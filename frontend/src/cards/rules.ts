// The settings cards' rules: the recording groups' switches, the relay's draft and status lines.

export const recordingGroups = ['GR1', 'GR2', 'GR3', 'GR4', 'GRB', 'GRN', 'OTHER'] as const;

export function recording_group_label(group: string): string {
  return group === 'OTHER' ? 'Другие машины' : 'Gr.' + group.slice(2);
}

// The whole new `excluded` list after switching one group on or off.
export function recording_toggle(excluded: string[], group: string, recorded: boolean): string[] {
  const without = excluded.filter((g) => g !== group);
  return recorded ? without : [...without, group];
}

export interface RelayTarget { host: string; port: number; format: string }
export interface RelayConfig { enabled: boolean; targets: RelayTarget[] }
export const relayFormats = ['original', 'A', 'B', '~', 'C'] as const;
export const relayFormatLabels: Record<string, string> = { A: 'A · 296 B', B: 'B · 316 B', '~': '~ · 344 B', C: 'C · 368 B' };
export const relayTargetLimit = 8;

export function relay_add_target(config: RelayConfig): RelayConfig {
  if (config.targets.length >= relayTargetLimit) return config;
  return { ...config, targets: [...config.targets, { host: '127.0.0.1', port: 33742 + config.targets.length, format: 'original' }] };
}

export function relay_error_key(code: string): 'relay_save_failed' | 'validation' {
  return code === 'relay_save_failed' ? 'relay_save_failed' : 'validation';
}

export function relay_status_line(target: Record<string, any>, texts: { sent: string; errors: string; skipped: string; check: string; original: string }): string {
  const parts = [
    `${target.host}:${target.port}`,
    target.format === 'original' ? texts.original : relayFormatLabels[target.format] ?? String(target.format),
    `${texts.sent}: ${target.sent ?? 0}`,
    `${texts.errors}: ${target.errors ?? 0}`,
    `${texts.skipped}: ${target.skipped ?? 0}`,
  ];
  if (target.last_error) parts.push(texts.check);
  return parts.join(' · ');
}
