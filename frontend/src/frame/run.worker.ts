// The selected run's worker (see runWorker.ts).
import { run_worker_handler, type RunWorkerAnswer, type RunWorkerRequest } from './runWorker';

const scope = self as unknown as { onmessage: ((event: MessageEvent<RunWorkerRequest>) => void) | null; postMessage(message: RunWorkerAnswer): void };
const handle = run_worker_handler((answer) => scope.postMessage(answer));
scope.onmessage = (event) => handle(event.data);
