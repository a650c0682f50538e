// The clean-up script that start-up leaves in the script folder for the
// administrator to schedule; no task refers to it.
#include "features/cron/preset_clean_cache.h"

namespace vq::cron {

std::string_view presetCacheCleanScript() {
  return R"PS(# _preset_clean_cache.ps1 - 定时清理面板日志、任务日志与临时文件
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
}

}  // namespace vq::cron
