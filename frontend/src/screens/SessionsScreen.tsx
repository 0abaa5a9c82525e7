// The sessions screen lives with its rules in the sessions folder.
export { SessionsScreen } from '../sessions/SessionsScreen';
