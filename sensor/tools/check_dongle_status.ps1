# Plug and Play view of the known USB BLE dongles (Windows).
#   -Json     writes {"total": n, "devices": [{"instance_id", "problem", "service"}]}; never elevated.
#   -Recover  (administrator) enables the dongles Windows has disabled (problem code 22) and
#             restarts those with any other problem code. Exit status 0 on success.
param([switch]$Json, [switch]$Recover)

$ErrorActionPreference = 'Stop'
$KnownIds = @('VID_10D7&PID_B012', 'VID_10D7&PID_B008', 'VID_33FA&PID_0001', 'VID_33FA&PID_0010', 'VID_33FA&PID_0012')

function Get-KnownDongles {
    Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue | Where-Object {
        $id = $_.InstanceId.ToUpper()
        $id.StartsWith('USB\') -and ($KnownIds | Where-Object { $id.Contains($_) })
    }
}

function Get-Entry($device) {
    $problem = (Get-PnpDeviceProperty -InstanceId $device.InstanceId -KeyName 'DEVPKEY_Device_ProblemCode' -ErrorAction SilentlyContinue).Data
    $service = (Get-PnpDeviceProperty -InstanceId $device.InstanceId -KeyName 'DEVPKEY_Device_Service' -ErrorAction SilentlyContinue).Data
    [ordered]@{ instance_id = $device.InstanceId; problem = [int]($problem -as [int]); service = [string]$service }
}

if ($Json) {
    $entries = @(Get-KnownDongles | ForEach-Object { Get-Entry $_ })
    $status = [ordered]@{ total = $entries.Count; devices = $entries }
    Write-Output (ConvertTo-Json -InputObject $status -Depth 4 -Compress)
    exit 0
}

if ($Recover) {
    $failed = 0
    foreach ($device in @(Get-KnownDongles)) {
        $entry = Get-Entry $device
        try {
            if ($entry.problem -eq 22) {
                Enable-PnpDevice -InstanceId $entry.instance_id -Confirm:$false
                Write-Output "enabled $($entry.instance_id)"
            } elseif ($entry.problem -ne 0) {
                Disable-PnpDevice -InstanceId $entry.instance_id -Confirm:$false
                Enable-PnpDevice -InstanceId $entry.instance_id -Confirm:$false
                Write-Output "restarted $($entry.instance_id) (problem code $($entry.problem))"
            }
        } catch {
            Write-Output "could not recover $($entry.instance_id): $($_.Exception.Message)"
            $failed++
        }
    }
    if ($failed) { exit 1 }
    exit 0
}

Write-Output 'usage: check_dongle_status.ps1 -Json | -Recover'
exit 1
