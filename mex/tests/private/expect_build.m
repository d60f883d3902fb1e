function expect_build(build)
  % Fails unless the plug-ins found first on the path are those of the
  % build ('dense' or 'sparse'): each rejects data of the other kind.
  if strcmp(build, 'sparse')
    wrong = single(1);
    marker = 'SPARSE = 1';
  else
    wrong = sparse(1);
    marker = 'SPARSE = 0';
  end
  for fname = {'mexWYRLTrain', 'mexWYRLPredict'}
    message = '';
    try
      feval(fname{1}, wrong);
    catch err
      message = err.message;
    end
    if isempty(strfind(message, marker))
      error('test:build', '%s at %s is not the %s build (%s)', fname{1}, which(fname{1}), build, message);
    end
  end
end
