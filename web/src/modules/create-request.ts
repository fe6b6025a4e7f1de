// What a module's creation form sends: its trimmed fields (optional empty ones left out) and, for
// modules that send documents, the picked files of the accepted kinds.

export interface CreateField {
  name: string;
  labelKey: string;
  type?: string;
  required?: boolean;
}

export interface CreateFiles {
  /** The form part the files go under. */
  field: string;
  labelKey: string;
  /** Accepted file name endings, without the dot, lower case. */
  extensions: readonly string[];
  required: boolean;
}

export interface CreateDef {
  labelKey: string;
  /** The submit button's key (default: save). */
  submitKey?: string;
  path: string;
  fields: readonly CreateField[];
  files?: CreateFiles;
}

export interface Picked {
  name: string;
  path: string;
}

/** The fields to send and the names of required ones left empty (files count as one, named by their part). */
export function createFields(create: CreateDef, values: Record<string, string>, files: readonly Picked[] = []): { fields: Record<string, string>; missing: string[] } {
  const fields: Record<string, string> = {};
  const missing: string[] = [];
  for (const field of create.fields) {
    const value = (values[field.name] ?? '').trim();
    if (value !== '') fields[field.name] = value;
    else if (field.required) missing.push(field.name);
  }
  if (create.files?.required && files.length === 0) missing.push(create.files.field);
  return { fields, missing };
}

/** Adds newly picked files of the accepted kinds (each path once) and counts the others, which are skipped. */
export function acceptPicked(known: readonly Picked[], picked: readonly Picked[], extensions: readonly string[]): { files: Picked[]; skipped: number } {
  const files = [...known];
  let skipped = 0;
  for (const file of picked) {
    const dot = file.name.lastIndexOf('.');
    const ending = dot < 0 ? '' : file.name.slice(dot + 1).toLowerCase();
    if (!extensions.includes(ending)) skipped++;
    else if (!files.some((f) => f.path === file.path)) files.push(file);
  }
  return { files, skipped };
}
