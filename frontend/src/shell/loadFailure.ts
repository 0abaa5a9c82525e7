// What the page does with an answer a worker could not load, as its own requests do: the
// diagnostics entry, and a reload when the service's active profile changed.
import { diagnostics_report } from '../diagnostics/recorder';
import { api_route_pattern, failed_status_level } from './connection';
import type { LoadFailure } from './answerFetch';

export function reportLoadFailure(failure: LoadFailure): void {
  const route = 'GET ' + api_route_pattern(failure.path);
  if (failure.status === null) {
    diagnostics_report('ERROR', 'api', `${route}: ${failure.timedOut ? 'request timed out' : 'request failed'}`);
    return;
  }
  if (failure.status === 409 && failure.detail === 'local_profile_changed') window.location.reload();
  diagnostics_report(failed_status_level(failure.status), 'api', `${route}: HTTP ${failure.status}`);
}
