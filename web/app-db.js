// Database pages (MySQL and Redis): filled in by the databases subsystem.
'use strict';
