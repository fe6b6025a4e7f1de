// The text of a failed write: the server's first error text, else the generic one.
import { firstErrorText } from '../api/errors';
import { tc } from '../i18n';

export const failureText = (error: unknown) => firstErrorText(error) ?? tc('ui_error_generic');
