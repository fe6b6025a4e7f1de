// What the web view's platform string says about the desktop it runs on.
function platformText(): string {
  if (typeof navigator === 'undefined') return '';
  return navigator.platform || navigator.userAgent || '';
}

export const isMac = (platform = platformText()) => /Mac|iPhone|iPad|iPod/.test(platform);
export const isWindows = (platform = platformText()) => /Win/.test(platform);
export const isLinux = (platform = platformText()) => /Linux/.test(platform);
export const isDesktop = (platform = platformText()) => isMac(platform) || isWindows(platform) || isLinux(platform);
/** The label of the command modifier in shortcut hints. */
export const modifierLabel = (platform = platformText()) => (isMac(platform) ? '⌘' : 'Ctrl');
