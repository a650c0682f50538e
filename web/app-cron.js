// Scheduled-task page: filled in by the host tools.
'use strict';

registerPage('cron', { title: '定时任务', desc: '定时执行脚本或访问网页，查看执行日志' });
