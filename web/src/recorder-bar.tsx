import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { useBackendStatus } from './backend-status';
import { brand } from './brand';
import './styles.css';

function RecorderBar() {
  const status = useBackendStatus();
  const label = status.state === 'failed' ? status.error : status.state;
  return (
    <div className="recorder-bar">
      <span className="recorder-brand">{brand.shortName}</span>
      <span className="status-dot" data-state={status.state} role="status" aria-label={label} title={label} />
    </div>
  );
}

if (navigator.userAgent.includes('Linux')) document.documentElement.classList.add('os-linux');

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <RecorderBar />
  </StrictMode>,
);
