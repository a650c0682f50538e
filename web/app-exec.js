// Terminal page: filled in by the host tools, whose terminal session also
// registers its stop function here.
'use strict';

registerPage('exec', { title: '命令行', desc: '交互式终端：支持 su / vi / 长时间任务实时输出' });
