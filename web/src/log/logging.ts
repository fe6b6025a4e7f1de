// One logging tree with the root category "qzx". Records of level info and above go to the console
// and, when this build has an error-reporting address, to the reporter: errors as events, warnings
// as breadcrumbs, each redacted by redact.ts before it leaves.
import { configure, getConsoleSink, getLogger, type Logger, type Sink } from '@logtape/logtape';
import { getSentrySink } from '@logtape/sentry';
import * as Sentry from '@sentry/browser';
import { endpoints } from '../endpoints';
import { redactEvent, type ReportEvent } from './redact';

/** The reporting address is a build setting; without one nothing is reported. */
const REPORTING_DSN: string = import.meta.env?.VITE_ERROR_REPORTING_DSN ?? '';

export function reportingEnvironment(apiOrigin: string): 'local' | 'dev' | 'production' {
  if (apiOrigin.includes('localhost')) return 'local';
  if (apiOrigin.includes('.dev.')) return 'dev';
  return 'production';
}

let configured = false;

export async function setUpLogging(): Promise<void> {
  if (configured) return;
  configured = true;
  const reporting = REPORTING_DSN !== '';
  if (reporting) {
    Sentry.init({
      dsn: REPORTING_DSN,
      release: '0.5.1',
      environment: reportingEnvironment(endpoints.apiOrigin),
      tracesSampleRate: 0,
      beforeSend: (event, hint) => redactEvent(event as ReportEvent, hint?.originalException) as typeof event,
      beforeBreadcrumb: (crumb) => (crumb.category?.startsWith('qzx') ? crumb : null),
    });
  }
  const sinks: Record<string, Sink> = { console: getConsoleSink() };
  if (reporting) sinks.reporter = getSentrySink({ breadcrumbs: { level: 'warning', maxLevel: 'warning' } });
  await configure({
    reset: true,
    sinks,
    loggers: [
      { category: ['qzx'], lowestLevel: 'info', sinks: reporting ? ['console', 'reporter'] : ['console'] },
      { category: ['logtape', 'meta'], lowestLevel: 'error', sinks: ['console'] },
    ],
  });
}

/** A logger of the tree: `logger('api')` logs under "qzx.api". */
export function logger(...category: string[]): Logger {
  return getLogger(['qzx', ...category]);
}
