#!/bin/sh
# Makes the local server start by itself: enables the Selvarin-Server system
# service for every boot and starts it now. Needs administrator rights and asks
# for them (sudo on a terminal, otherwise pkexec) when run as an ordinary user.
set -u
UNIT=Selvarin-Server.service

if [ "$(id -u)" -ne 0 ]; then
    self=$(readlink -f -- "$0")
    if [ -t 0 ] && command -v sudo >/dev/null 2>&1; then
        exec sudo -- "$self" "$@"
    elif command -v pkexec >/dev/null 2>&1; then
        exec pkexec "$self" "$@"
    elif command -v sudo >/dev/null 2>&1; then
        exec sudo -- "$self" "$@"
    fi
    echo "! 관리자 권한이 필요합니다 — 관리자 계정으로 $self 를 실행하세요" >&2
    exit 1
fi

if ! systemctl daemon-reload || ! systemctl enable --now "$UNIT"; then
    echo "! 셀바린 로컬 서버를 자동 시작으로 등록하지 못했습니다 — 'systemctl status $UNIT' 로 확인하세요" >&2
    exit 1
fi
echo "✔ 셀바린 로컬 서버($UNIT)를 부팅 때 자동 시작하도록 등록하고 지금 시작했습니다"
