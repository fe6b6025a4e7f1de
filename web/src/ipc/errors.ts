/**
 * The rejection of a failed call. Its message is the command's error text exactly as the backend
 * sent it, and so is its string form, so that screens can show `String(error)` or `error.message`
 * as they are.
 */
export class IpcError extends Error {
  /** HTTP status of the answer (400 failed, 403 not allowed, 404 unknown command); 0 when none came. */
  readonly status: number;
  /** The error value as the backend sent it (normally a JSON string). */
  readonly value: unknown;

  constructor(message: string, status: number, value: unknown = message) {
    super(message);
    this.name = 'IpcError';
    this.status = status;
    this.value = value;
  }

  override toString(): string {
    return this.message;
  }
}
