// Imported first by each page: the schema library must not probe whether it may compile parsers
// with `Function`. The page's policy refuses that, as it should, but the refused probe is still
// reported as a policy violation, which would hide real ones.
import { z } from 'zod';

z.config({ jitless: true });
