// The brand record of this build: every page reads it, nothing writes it.
export const brand = {
  id: 'qzx',
  productName: 'Quillomert',
  shortName: 'QzX',
  identifier: 'dev.zarn.desktop',
} as const;
