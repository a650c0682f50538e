// Traffic statistics page: filled in by the websites subsystem.
'use strict';

registerPage('stats', { title: '网站访问统计', desc: '按日期统计各网站 PV / UV / IP / 流量与客户端分布' });
