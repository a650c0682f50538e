// The clean-up script that start-up leaves in the script folder for the
// administrator to schedule; no task refers to it. One text per script
// language, doing the same steps with the same thresholds and labels.
#include "features/cron/preset_clean_cache.h"

namespace vq::features::cron {

namespace {

// Holds two complete housekeeping scripts as constant text and hands out one of them by script
// language; nothing here runs them or writes them to disk. Each script takes its working directory
// as the panel's root, so started elsewhere it would look for panel logs under that folder. It
// makes its own log folder first, since all later output goes there. Old cron logs are deleted
// before the folders are looked at, so a folder emptied by this run goes in the same run. A file
// that cannot be deleted is passed over and the rest goes on.
constexpr std::string_view kPowerShell =
    R"PS(# _preset_clean_cache.ps1 - 定时清理面板日志、任务日志与临时文件
# 步骤：
#   1. 删除 panel\logs 下（含子目录）7 天前修改的文件
#   2. 删除 panel\logs\cron 下 30 天前的 *.log 文件，再删除不含文件的子目录
#   3. 删除 TEMP 目录下 1 天前的 *.tmp / *.log 文件（最多 500 个）
#   4. 执行一次完整的垃圾回收
# 日志：panel\clean_cache\run_<yyyyMMdd_HHmmss>.log
# 以面板根目录为工作目录运行。

$ErrorActionPreference = 'SilentlyContinue'
$root = (Get-Location).Path
$logDir = Join-Path $root 'panel\clean_cache'
if (-not (Test-Path -LiteralPath $logDir)) {
    New-Item -ItemType Directory -Path $logDir -Force | Out-Null
}
$logFile = Join-Path $logDir ('run_' + (Get-Date -Format 'yyyyMMdd_HHmmss') + '.log')
Start-Transcript -Path $logFile -Append | Out-Null

Write-Output ('==== 定时清理开始 ' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + ' ====')

$panelLogs = Join-Path $root 'panel\logs'
if (Test-Path -LiteralPath $panelLogs) {
    $limit = (Get-Date).AddDays(-7)
    Get-ChildItem -LiteralPath $panelLogs -File -Recurse -Force |
        Where-Object { $_.LastWriteTime -lt $limit } |
        ForEach-Object {
            try {
                Remove-Item -LiteralPath $_.FullName -Force -ErrorAction Stop
                Write-Output ('[面板日志清理] ' + $_.FullName)
            } catch { }
        }
}

$cronLogs = Join-Path $root 'panel\logs\cron'
if (Test-Path -LiteralPath $cronLogs) {
    $limit = (Get-Date).AddDays(-30)
    Get-ChildItem -LiteralPath $cronLogs -File -Recurse -Force -Filter '*.log' |
        Where-Object { $_.LastWriteTime -lt $limit } |
        ForEach-Object {
            try {
                Remove-Item -LiteralPath $_.FullName -Force -ErrorAction Stop
                Write-Output ('[cron日志清理] ' + $_.FullName)
            } catch { }
        }
    Get-ChildItem -LiteralPath $cronLogs -Directory -Recurse -Force |
        Sort-Object { $_.FullName.Length } -Descending |
        ForEach-Object {
            $files = Get-ChildItem -LiteralPath $_.FullName -File -Recurse -Force
            if (-not $files) {
                try {
                    Remove-Item -LiteralPath $_.FullName -Recurse -Force -ErrorAction Stop
                    Write-Output ('[cron空目录清理] ' + $_.FullName)
                } catch { }
            }
        }
}

$temp = $env:TEMP
if ($temp -and (Test-Path -LiteralPath $temp)) {
    $limit = (Get-Date).AddDays(-1)
    Get-ChildItem -LiteralPath $temp -File -Recurse -Force -Include '*.tmp', '*.log' |
        Where-Object { $_.LastWriteTime -lt $limit } |
        Select-Object -First 500 |
        ForEach-Object {
            try { Remove-Item -LiteralPath $_.FullName -Force -ErrorAction Stop } catch { }
        }
    Write-Output '[系统临时清理] 已处理 TEMP 目录'
}

try {
    [System.GC]::Collect()
    [System.GC]::WaitForPendingFinalizers()
    [System.GC]::Collect()
    Write-Output '[内存回收] GC.Collect(2) 已执行'
} catch {
    Write-Output ('[内存回收] ' + $_.Exception.Message)
}

Write-Output ('==== 定时清理结束 ' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + ' ====')
Stop-Transcript | Out-Null
Write-Output ('清理日志: ' + $logFile)
)PS";

// The temporary folder is the panel's own: TMPDIR when the panel was given
// one, else panel/temp. The shared /tmp holds files of every user and
// service, logs still open among them, and is never a default; a folder
// that others may write into is left alone even when TMPDIR names it.
constexpr std::string_view kPosixShell =
    R"SH(# _preset_clean_cache.sh - 定时清理面板日志、任务日志与临时文件
# 步骤：
#   1. 删除 panel/logs 下（含子目录）7 天前修改的文件
#   2. 删除 panel/logs/cron 下 30 天前的 *.log 文件，再删除不含文件的子目录
#   3. 删除面板临时目录下 1 天前的 *.tmp / *.log 文件（最多 500 个）：
#      面板进程设置了 TMPDIR 时为该目录，否则为 panel/temp；
#      /tmp 等多用户共享的目录从不清理
#   4. 内存回收（shell 脚本无需执行）
# 日志：panel/clean_cache/run_<yyyyMMdd_HHmmss>.log
# 以面板根目录为工作目录运行。

root=$(pwd)
logDir="$root/panel/clean_cache"
mkdir -p -- "$logDir"
logFile="$logDir/run_$(date +%Y%m%d_%H%M%S).log"
nl='
'

uid=$(id -u)

# 其他用户可写入的目录（粘滞位、所有人可写或不属于本用户）视为系统共享目录。
shared_dir() {
  [ "$1" -ef / ] || [ -k "$1" ] || [ ! -O "$1" ] || [ -n "$(find "$1" -maxdepth 0 -perm -0002)" ]
}

clean() {
  echo "==== 定时清理开始 $(date '+%Y-%m-%d %H:%M:%S') ===="

  if [ -d "$root/panel/logs" ]; then
    find "$root/panel/logs" -type f -mmin +10080 -delete -printf '[面板日志清理] %p\n' 2>/dev/null
  fi

  cronLogs="$root/panel/logs/cron"
  if [ -d "$cronLogs" ]; then
    find "$cronLogs" -type f -name '*.log' -mmin +43200 -delete -printf '[cron日志清理] %p\n' 2>/dev/null
    find "$cronLogs" -mindepth 1 -type d -empty -delete -printf '[cron空目录清理] %p\n' 2>/dev/null
  fi

  temp=${TMPDIR:-"$root/panel/temp"}
  # 先解析为真实路径：//、/./、/root/.. 与指向 / 的链接都是 /。
  if [ -d "$temp" ]; then temp=$(cd -P -- "$temp" && pwd -P) || temp=; fi
  if [ -d "$temp" ] && shared_dir "$temp"; then
    echo "[系统临时清理] 跳过系统共享目录 $temp"
  elif [ -d "$temp" ]; then
    # 不进入共享子目录，也不删除其他用户的文件。
    find "$temp" -mindepth 1 -type d \( -perm -1000 -o -perm -0002 -o ! -user "$uid" \) -prune -o \
      -type f \( -name '*.tmp' -o -name '*.log' \) -user "$uid" -mmin +1440 ! -path "*$nl*" -print 2>/dev/null |
      head -n 500 | while IFS= read -r f; do rm -f -- "$f" 2>/dev/null; done
    echo '[系统临时清理] 已处理面板临时目录'
  fi

  echo '[内存回收] 已跳过（shell 脚本没有托管内存需要回收）'
  echo "==== 定时清理结束 $(date '+%Y-%m-%d %H:%M:%S') ===="
}

clean 2>&1 | tee -a -- "$logFile"
echo "清理日志: $logFile"
)SH";

}  // namespace

// The view points into a string literal, so it stays valid for the whole life of the program and
// the caller has nothing to free. Each text begins directly with its first # line and ends with a
// line break. The labels are Chinese, and Windows PowerShell reads a script file without a
// byte-order mark in the system's ANSI code page, so whoever writes the PowerShell text to a file
// has to settle its encoding there.
std::string_view presetCacheCleanScript(platform::ScriptLanguage language) {
  // Only kPowerShell is tested for, so a language added to the enum later would get the POSIX text
  // until it has a case here. A change to one text's age limits needs the matching change in the
  // other, and the units differ: AddDays(-7) pairs with -mmin +10080 (7 * 24 * 60 minutes),
  // AddDays(-30) with +43200 and AddDays(-1) with +1440. The delimiters of the raw strings matter
  // too: the shell text contains a closing parenthesis followed by a double quote, in the find
  // call of shared_dir, which would end a literal that had no SH tag.
  return language == platform::ScriptLanguage::kPowerShell ? kPowerShell : kPosixShell;
}

}  // namespace vq::features::cron
