// Traffic statistics page: filled in by the websites subsystem.
'use strict';
