// Service cards and runtime log page: filled in by the service stack.
'use strict';
