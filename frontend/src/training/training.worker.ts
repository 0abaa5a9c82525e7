// The training screen's worker: holds the loaded sessions and answers the screen's requests, so
// that reading the sessions and comparing their laps never holds up the page.
import { answerTrainingRequest, TrainingData, type TrainingRequest } from './trainingView';

const data = new TrainingData();
// One request at a time, in the order sent, although loading waits on the network.
let queue: Promise<void> = Promise.resolve();
const scope = self as unknown as { onmessage: ((event: MessageEvent) => void) | null; postMessage(message: unknown): void };

scope.onmessage = (event: MessageEvent<{ id: number; request: TrainingRequest }>) => {
  const { id, request } = event.data;
  queue = queue.then(async () => {
    try {
      scope.postMessage({ id, result: await answerTrainingRequest(data, request) });
    } catch (error) {
      scope.postMessage({ id, error: String((error as Error)?.message ?? error) });
    }
  });
};
