// The screens module, loaded by the boot: the interface error boundary around the community
// account state, the shared update state, the confirmation dialog and the frame.
import { InterfaceErrorBoundary } from '../panels/ErrorBoundary';
import { ConfirmProvider } from '../panels/ConfirmDialog';
import { UpdateProvider } from '../panels/UpdatePanel';
import { CommunityAccountProvider } from '../shell/community';
import { AppFrame } from './AppFrame';

export function Screens() {
  return (
    <InterfaceErrorBoundary>
      <CommunityAccountProvider>
        <UpdateProvider>
          <ConfirmProvider>
            <AppFrame />
          </ConfirmProvider>
        </UpdateProvider>
      </CommunityAccountProvider>
    </InterfaceErrorBoundary>
  );
}
