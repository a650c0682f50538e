// Scheduled-task page: filled in by the host tools.
'use strict';
