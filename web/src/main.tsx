import './schema-config';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { brand } from './brand';
import { setUpLogging } from './log/logging';
import { storedTheme } from './settings/settings';
import { applyThemeMode, injectBrandStyle } from './theme';
import './styles.css';
import './main.css';

function safeStorage(): Storage | undefined {
  try {
    return localStorage;
  } catch {
    return undefined;
  }
}

// The page starts in this order: the theme mode, the brand's style variables, the title, the root.
applyThemeMode(storedTheme(safeStorage()));
if (brand.theme) injectBrandStyle(document, brand.theme);
document.title = brand.productName;
// A file dropped on the window must never replace the page; the backend reports drops itself.
window.addEventListener('dragover', (event) => event.preventDefault());
window.addEventListener('drop', (event) => event.preventDefault());

void setUpLogging().finally(() =>
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
