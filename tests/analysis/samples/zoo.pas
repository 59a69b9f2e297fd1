{ Classes, interfaces, exceptions and a case over the whole run-time library:
  its data holds words that point into code without being entry points. }
program zoo;
{$mode objfpc}{$H+}
uses Classes, SysUtils, Contnrs, StrUtils, Math;
type
  IGreeter = interface
    ['{4B3F2A10-1C2D-4E5F-8A9B-0C1D2E3F4A5B}']
    function Greet(const Who: string): string;
  end;
  TAnimal = class(TInterfacedObject, IGreeter)
  private
    FName: string;
    FLegs: Integer;
  public
    constructor Create(const AName: string; ALegs: Integer); virtual;
    destructor Destroy; override;
    function Sound: string; virtual; abstract;
    function Greet(const Who: string): string; virtual;
    property Name: string read FName;
  end;
  TAnimalClass = class of TAnimal;
  TDog = class(TAnimal)
    function Sound: string; override;
  end;
  TCat = class(TAnimal)
    function Sound: string; override;
    function Greet(const Who: string): string; override;
  end;
  EZooError = class(Exception);

constructor TAnimal.Create(const AName: string; ALegs: Integer);
begin
  inherited Create;
  FName := AName; FLegs := ALegs;
end;
destructor TAnimal.Destroy;
begin
  WriteLn('bye ', FName);
  inherited Destroy;
end;
function TAnimal.Greet(const Who: string): string;
begin
  Result := Format('%s says %s to %s', [FName, Sound, Who]);
end;
function TDog.Sound: string; begin Result := 'woof'; end;
function TCat.Sound: string; begin Result := 'meow'; end;
function TCat.Greet(const Who: string): string;
begin
  Result := 'the cat ignores ' + Who;
end;

function Kind(N: Integer): string;
begin
  case N of
    0: Result := 'none';
    1: Result := 'one';
    2: Result := 'pair';
    3: Result := 'few';
    4: Result := 'several';
    5: Result := 'handful';
    6: Result := 'half dozen';
    7: Result := 'week';
  else
    raise EZooError.CreateFmt('too many: %d', [N]);
  end;
end;

var
  L: TStringList;
  O: TObjectList;
  C: TAnimalClass;
  A: TAnimal;
  G: IGreeter;
  I: Integer;
begin
  L := TStringList.Create;
  O := TObjectList.Create(False);
  try
    for I := 0 to 9 do
    begin
      if Odd(I) then C := TDog else C := TCat;
      A := C.Create('pet' + IntToStr(I), 4);
      O.Add(A);
      try
        L.Add(Kind(I));
      except
        on E: EZooError do L.Add('error: ' + E.Message);
      end;
    end;
    L.Sort;
    WriteLn(L.Text, ReverseString('zoo'), ' ', FloatToStr(Power(2, 10)));
    G := TAnimal(O[0]);
    WriteLn(G.Greet('you'));
  finally
    L.Free;
    O.Free;
  end;
end.
