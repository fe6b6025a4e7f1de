// One distinct rail icon per application (line icons, drawn in the tile's text colour).
import { HugeiconsIcon, type IconSvgElement } from '@hugeicons/react';
import {
  Activity01Icon,
  AiBrain01Icon,
  BubbleChatIcon,
  Calendar03Icon,
  Call02Icon,
  CheckListIcon,
  ContactBookIcon,
  Home01Icon,
  InboxIcon,
  JusticeScale01Icon,
  Pdf01Icon,
  PrinterIcon,
  Settings01Icon,
  SignatureIcon,
  SparklesIcon,
  Task01Icon,
  WorkflowCircle01Icon,
  GridViewIcon,
  UserIcon,
} from '@hugeicons/core-free-icons';

export const appIcons: Readonly<Record<string, IconSvgElement>> = {
  meetings: Calendar03Icon,
  todos: CheckListIcon,
  inbox: InboxIcon,
  agents: AiBrain01Icon,
  activity: WorkflowCircle01Icon,
  settings: Settings01Icon,
  'qzx-home': Home01Icon,
  'qzx-meetings': Calendar03Icon,
  'qzx-agents': AiBrain01Icon,
  'qzx-inbox': Activity01Icon,
  'qzx-signatures': SignatureIcon,
  'qzx-contacts': ContactBookIcon,
  'qzx-calls': Call02Icon,
  'qzx-fax': PrinterIcon,
  'qzx-operations': Task01Icon,
  'qzx-pdf': Pdf01Icon,
  'qzx-conversations': BubbleChatIcon,
  'qzx-conformite': JusticeScale01Icon,
  'qzx-settings': Settings01Icon,
  'qzx-assistant': SparklesIcon,
};

export function AppIcon({ id, size = 16 }: { id: string; size?: number }) {
  return <HugeiconsIcon icon={appIcons[id] ?? GridViewIcon} size={size} strokeWidth={1.8} color="currentColor" aria-hidden="true" />;
}

/** The account's avatar when neither a name nor an e-mail is known yet. */
export function PersonIcon() {
  return <HugeiconsIcon icon={UserIcon} size={15} strokeWidth={1.8} color="currentColor" aria-hidden="true" />;
}
