// The application registry: the generic desktop applications, then the brand's own.
import type { AppEntry } from './rail';

export const genericApps: AppEntry[] = [
  { id: 'meetings', titleKey: 'nav.meetings', shortcut: '1' },
  { id: 'todos', titleKey: 'nav.todos', shortcut: '2' },
  { id: 'inbox', titleKey: 'nav.activity', shortcut: '3' },
  { id: 'agents', titleKey: 'nav.agents', shortcut: '4' },
  { id: 'activity', titleKey: 'nav.automations', shortcut: '5' },
  { id: 'settings', titleKey: 'nav.settings', shortcut: ',', placement: 'bottom' },
];

export const brandApps: AppEntry[] = [
  { id: 'qzx-home', titleKey: 'home_title', sectionColor: '#533589' },
  { id: 'qzx-meetings', titleKey: 'meetings_app_title', shortcut: '1', sectionColor: '#0e7490' },
  { id: 'qzx-agents', titleKey: 'agents_app_title', shortcut: '4', sectionColor: '#7c3aed' },
  { id: 'qzx-inbox', titleKey: 'inbox_app_title', sectionColor: '#7c3aed' },
  { id: 'qzx-signatures', titleKey: 'signatures_title', shortcut: '2', sectionColor: '#1e6fbd' },
  { id: 'qzx-contacts', titleKey: 'contacts_app_title', shortcut: '3', sectionColor: '#0d9668' },
  { id: 'qzx-calls', titleKey: 'calls_title', shortcut: '5', sectionColor: '#c2410c' },
  { id: 'qzx-fax', titleKey: 'fax_title', shortcut: '6', sectionColor: '#0e7490' },
  { id: 'qzx-operations', titleKey: 'ops_title', shortcut: '7', sectionColor: '#3f5382' },
  { id: 'qzx-pdf', titleKey: 'pdf_title', shortcut: '8', sectionColor: '#4338ca' },
  { id: 'qzx-conversations', titleKey: 'conv_title', shortcut: '9', sectionColor: '#4d7c0f' },
  { id: 'qzx-conformite', titleKey: 'conformite_title', shortcut: '0', startsHidden: true, sectionColor: '#8a6a1e' },
  { id: 'qzx-settings', titleKey: 'settings_app_title', shortcut: ',', placement: 'bottom', sectionColor: '#64748b' },
  { id: 'qzx-assistant', titleKey: 'assistant_title', hidden: true, sectionColor: '#d97706' },
];

export const appRegistry: AppEntry[] = [...genericApps, ...brandApps];
