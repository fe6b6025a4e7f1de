import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { useBackendStatus } from './backend-status';
import { brand } from './brand';
import './styles.css';
import './main.css';

function statusText(status: ReturnType<typeof useBackendStatus>): string {
  switch (status.state) {
    case 'connecting':
      return 'Connecting…';
    case 'ready':
      return `Ready · version ${status.version}`;
    case 'failed':
      return status.error;
  }
}

function App() {
  const status = useBackendStatus();
  return (
    <main className="main-page">
      <h1 className="brand-title">{brand.productName}</h1>
      <p className="status-line" data-state={status.state} role="status">
        {statusText(status)}
      </p>
    </main>
  );
}

document.title = brand.productName;
// A file dropped on the window must never replace the page; the backend reports drops itself.
window.addEventListener('dragover', (event) => event.preventDefault());
window.addEventListener('drop', (event) => event.preventDefault());

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
